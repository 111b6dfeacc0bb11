// Linux only: macOS has no <sys/timerfd.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/timerfd.h> is Linux only"
