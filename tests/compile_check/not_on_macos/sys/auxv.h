// Linux only: macOS has no <sys/auxv.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/auxv.h> is Linux only"
