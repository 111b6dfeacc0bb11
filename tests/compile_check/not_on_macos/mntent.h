// Linux only: macOS has no <mntent.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<mntent.h> is Linux only"
