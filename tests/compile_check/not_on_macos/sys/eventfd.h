// Linux only: macOS has no <sys/eventfd.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/eventfd.h> is Linux only"
