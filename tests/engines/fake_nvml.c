/* A stand-in for the NVIDIA management library: one card at 0000:01:00.0 with 8 GiB, driver
   535.104.05. Built as a shared library the tests load by path. */
#include <string.h>

typedef struct {
    unsigned long long total, free, used;
} memory_t;

static int initialised;

int nvmlInit_v2(void) { initialised = 1; return 0; }
int nvmlShutdown(void) { initialised = 0; return 0; }
int nvmlSystemGetDriverVersion(char* out, unsigned length) {
    const char* v = "535.104.05";
    if (!initialised || length < strlen(v) + 1) return 1;
    strcpy(out, v);
    return 0;
}
int nvmlDeviceGetHandleByPciBusId_v2(const char* bus, void** device) {
    if (!initialised || strcmp(bus, "0000:01:00.0") != 0) return 1;
    *device = (void*)1;
    return 0;
}
int nvmlDeviceGetMemoryInfo(void* device, memory_t* m) {
    if (!initialised || device != (void*)1) return 1;
    m->total = 8ull << 30;
    m->free = m->total;
    m->used = 0;
    return 0;
}
