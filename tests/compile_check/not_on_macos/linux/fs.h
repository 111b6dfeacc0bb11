// Linux only: macOS has no <linux/fs.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<linux/fs.h> is Linux only"
