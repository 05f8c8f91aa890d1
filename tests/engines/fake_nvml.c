/* A stand-in for the NVIDIA management library: one card at 0000:01:00.0 with 8 GiB (3 in use), driver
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
    m->used = 3ull << 30;
    m->free = m->total - m->used;
    return 0;
}

/* The live figures of card 0 for the performance sampler. K4_FAKE_NVML_CARD picks a broken
   card: "noname" (the name read fails) or "noopen" (the card cannot be opened). */
#include <stdlib.h>

typedef struct {
    unsigned gpu, memory;
} utilization_t;

static const char* card_mode(void) {
    const char* m = getenv("K4_FAKE_NVML_CARD");
    return m ? m : "";
}
int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    if (!initialised || index != 0) return 2;
    if (strcmp(card_mode(), "noopen") == 0) return 15;
    *device = (void*)1;
    return 0;
}
int nvmlDeviceGetName(void* device, char* out, unsigned length) {
    const char* n = "Stand-in RTX 4090";
    if (device != (void*)1 || strcmp(card_mode(), "noname") == 0 || length < strlen(n) + 1) return 999;
    strcpy(out, n);
    return 0;
}
int nvmlDeviceGetUtilizationRates(void* device, utilization_t* u) {
    if (device != (void*)1) return 1;
    u->gpu = 37;
    u->memory = 12;
    return 0;
}
const char* nvmlErrorString(int rc) {
    if (rc == 15) return "GPU is lost";
    return "Unknown Error";
}
