#include "platform/nvml.h"

#include <dlfcn.h>

namespace k4::platform {

namespace {

// The library's C interface as far as it is used here: status 0 is success; a device is an
// opaque handle; the memory record starts with total, free and used bytes.
using NvmlReturn = int;
using NvmlDevice = void*;
struct NvmlMemory {
    unsigned long long total, free, used;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using DriverVersionFn = NvmlReturn (*)(char*, unsigned);
using ByBusIdFn = NvmlReturn (*)(const char*, NvmlDevice*);
using MemoryInfoFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);

class DlNvml final : public NvmlSession {
public:
    DlNvml(void* handle) : handle_(handle) {
        shutdown_ = reinterpret_cast<ShutdownFn>(::dlsym(handle_, "nvmlShutdown"));
        driver_version_ = reinterpret_cast<DriverVersionFn>(::dlsym(handle_, "nvmlSystemGetDriverVersion"));
        by_bus_id_ = reinterpret_cast<ByBusIdFn>(::dlsym(handle_, "nvmlDeviceGetHandleByPciBusId_v2"));
        memory_info_ = reinterpret_cast<MemoryInfoFn>(::dlsym(handle_, "nvmlDeviceGetMemoryInfo"));
    }
    ~DlNvml() override {
        if (shutdown_) shutdown_();
        ::dlclose(handle_);
    }

    std::optional<std::string> driver_version() override {
        if (!driver_version_) return std::nullopt;
        char buf[80] = {};
        if (driver_version_(buf, sizeof buf) != 0) return std::nullopt;
        buf[sizeof buf - 1] = '\0';
        return std::string(buf);
    }

    std::optional<std::uint64_t> memory_total(const std::string& pci_address) override {
        if (!by_bus_id_ || !memory_info_) return std::nullopt;
        NvmlDevice dev = nullptr;
        if (by_bus_id_(pci_address.c_str(), &dev) != 0) return std::nullopt;
        NvmlMemory mem{};
        if (memory_info_(dev, &mem) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(mem.total);
    }

private:
    void* handle_;
    ShutdownFn shutdown_ = nullptr;
    DriverVersionFn driver_version_ = nullptr;
    ByBusIdFn by_bus_id_ = nullptr;
    MemoryInfoFn memory_info_ = nullptr;
};

}  // namespace

std::unique_ptr<NvmlSession> NvmlSession::open(const std::string& library) {
    void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    auto init = reinterpret_cast<InitFn>(::dlsym(h, "nvmlInit_v2"));
    if (!init) init = reinterpret_cast<InitFn>(::dlsym(h, "nvmlInit"));
    if (!init || init() != 0) {
        ::dlclose(h);
        return nullptr;
    }
    return std::make_unique<DlNvml>(h);
}

}  // namespace k4::platform
