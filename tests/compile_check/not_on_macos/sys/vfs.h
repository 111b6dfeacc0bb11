// Linux only: macOS has no <sys/vfs.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/vfs.h> is Linux only"
