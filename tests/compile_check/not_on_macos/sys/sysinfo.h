// Linux only: macOS has no <sys/sysinfo.h>. What a file needs of it goes behind src/platform/ with a
// file per system.
#error "<sys/sysinfo.h> is Linux only"
