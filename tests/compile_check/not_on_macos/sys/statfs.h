// Linux only: macOS has no <sys/statfs.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/statfs.h> is Linux only"
