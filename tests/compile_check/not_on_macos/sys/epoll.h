// Linux only: macOS has no <sys/epoll.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/epoll.h> is Linux only"
