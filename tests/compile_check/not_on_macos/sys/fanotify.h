// Linux only: macOS has no <sys/fanotify.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/fanotify.h> is Linux only"
