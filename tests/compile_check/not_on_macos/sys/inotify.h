// Linux only: macOS has no <sys/inotify.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/inotify.h> is Linux only"
