/*
 * Reads driver version, memory size and load of graphics cards through NVML, opened at run time so
 * that machines without the library can still run the program. NvmlSession::open loads and
 * initialises the library and hands the handle to a DlNvml, which looks up the functions and, when
 * destroyed, shuts NVML down and unloads it. Queries first turn a bus address or an index into a
 * device handle and then ask about that device.
 */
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
using ByIndexFn = NvmlReturn (*)(unsigned, NvmlDevice*);
using NameFn = NvmlReturn (*)(NvmlDevice, char*, unsigned);
struct NvmlUtilization {
    unsigned gpu, memory;
};
using UtilizationFn = NvmlReturn (*)(NvmlDevice, NvmlUtilization*);
using ErrorStringFn = const char* (*)(NvmlReturn);

class DlNvml final : public NvmlSession {
public:
    // Takes over a handle whose library is already initialised. A symbol that is not found leaves
    // its pointer null, and the methods test the pointers they need, so an older driver loses
    // single values and not the whole session.
    DlNvml(void* handle) : handle_(handle) {
        shutdown_ = reinterpret_cast<ShutdownFn>(::dlsym(handle_, "nvmlShutdown"));
        driver_version_ = reinterpret_cast<DriverVersionFn>(::dlsym(handle_, "nvmlSystemGetDriverVersion"));
        by_bus_id_ = reinterpret_cast<ByBusIdFn>(::dlsym(handle_, "nvmlDeviceGetHandleByPciBusId_v2"));
        memory_info_ = reinterpret_cast<MemoryInfoFn>(::dlsym(handle_, "nvmlDeviceGetMemoryInfo"));
        by_index_ = reinterpret_cast<ByIndexFn>(::dlsym(handle_, "nvmlDeviceGetHandleByIndex_v2"));
        // Older libraries export only the name without the suffix.
        if (!by_index_) by_index_ = reinterpret_cast<ByIndexFn>(::dlsym(handle_, "nvmlDeviceGetHandleByIndex"));
        name_ = reinterpret_cast<NameFn>(::dlsym(handle_, "nvmlDeviceGetName"));
        utilization_ = reinterpret_cast<UtilizationFn>(::dlsym(handle_, "nvmlDeviceGetUtilizationRates"));
        error_string_ = reinterpret_cast<ErrorStringFn>(::dlsym(handle_, "nvmlErrorString"));
    }
    // The shutdown function lies in the library's code, so it must run before dlclose unmaps it.
    ~DlNvml() override {
        if (shutdown_) shutdown_();
        ::dlclose(handle_);
    }

    std::optional<std::string> driver_version() override {
        if (!driver_version_) return std::nullopt;
        char buf[80] = {};
        if (driver_version_(buf, sizeof buf) != 0) return std::nullopt;
        // Ends the text within the buffer even if the library filled all 80 bytes.
        buf[sizeof buf - 1] = '\0';
        return std::string(buf);
    }

    std::optional<std::uint64_t> memory_total(const std::string& pci_address) override {
        if (!by_bus_id_ || !memory_info_) return std::nullopt;
        NvmlDevice dev = nullptr;
        if (by_bus_id_(pci_address.c_str(), &dev) != 0) return std::nullopt;
        NvmlMemory mem{};
        if (memory_info_(dev, &mem) != 0) return std::nullopt;
        // The value is in bytes.
        return static_cast<std::uint64_t>(mem.total);
    }

    // Only failing to get the device is an error. Name, utilisation and memory are each optional:
    // a function that is absent or fails leaves its CardLoad fields as they were constructed.
    std::expected<CardLoad, std::string> card_load(unsigned index) override {
        if (!by_index_) return std::unexpected(std::string("驱动缺少 nvmlDeviceGetHandleByIndex"));
        NvmlDevice dev = nullptr;
        if (NvmlReturn rc = by_index_(index, &dev); rc != 0) return std::unexpected(error_text(rc));
        CardLoad load;
        if (name_) {
            char buf[96] = {};
            if (name_(dev, buf, sizeof buf) == 0) {
                buf[sizeof buf - 1] = '\0';
                load.name = std::string(buf);
            }
        }
        if (utilization_) {
            NvmlUtilization u{};
            if (utilization_(dev, &u) == 0) load.util_percent = u.gpu;
        }
        if (memory_info_) {
            NvmlMemory mem{};
            if (memory_info_(dev, &mem) == 0) {
                load.memory_used = mem.used;
                load.memory_total = mem.total;
            }
        }
        return load;
    }

private:
    std::string error_text(NvmlReturn rc) const {
        if (error_string_) {
            // An empty text from the library would be a useless message, so it falls through to
            // the number: status 9 gives "NVML 错误 9".
            if (const char* t = error_string_(rc); t && *t) return t;
        }
        return "NVML 错误 " + std::to_string(rc);
    }

    void* handle_;
    ShutdownFn shutdown_ = nullptr;
    DriverVersionFn driver_version_ = nullptr;
    ByBusIdFn by_bus_id_ = nullptr;
    MemoryInfoFn memory_info_ = nullptr;
    ByIndexFn by_index_ = nullptr;
    NameFn name_ = nullptr;
    UtilizationFn utilization_ = nullptr;
    ErrorStringFn error_string_ = nullptr;
};

}  // namespace

// Null stands for all three failures: library not found, no init function, init refused. After a
// successful init the DlNvml owns both the handle and the matching shutdown.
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
