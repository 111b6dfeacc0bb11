// Linux only: macOS has no <sys/sendfile.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/sendfile.h> is Linux only"
