// Linux only: macOS has no <sys/prctl.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/prctl.h> is Linux only"
