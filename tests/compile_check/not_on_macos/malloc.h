// Linux only: macOS has no <malloc.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<malloc.h> is Linux only"
