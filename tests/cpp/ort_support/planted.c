/* A library planted under the runtime's name: loading it leaves a marker file
 * at $PLANTED_MARKER, whatever the loader does next. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_loaded(void) {
    const char* marker = getenv("PLANTED_MARKER");
    if (marker == NULL) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
}
