// Linux only: macOS has no <sys/signalfd.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/signalfd.h> is Linux only"
