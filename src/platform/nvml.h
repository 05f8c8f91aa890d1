#pragma once
// The NVIDIA management library, loaded at run time when present. One open session
// initialises the library and shuts it down again when dropped; without the library (or when
// it cannot initialise) there is no session and every caller reports the value as unknown.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace k4::platform {

inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

class NvmlSession {
public:
    // The library by name or path (tests load a stand-in); nothing when it is missing or its
    // initialisation fails.
    static std::unique_ptr<NvmlSession> open(const std::string& library = kNvmlLibrary);
    virtual ~NvmlSession() = default;

    // The system driver version text ("535.104.05").
    virtual std::optional<std::string> driver_version() = 0;
    // Total memory of the card at this PCI address ("0000:01:00.0"), in bytes.
    virtual std::optional<std::uint64_t> memory_total(const std::string& pci_address) = 0;

    // The live figures of the card with this index; each read that fails is left absent. The
    // error is the library's own description when the card cannot be opened at all.
    struct CardLoad {
        std::optional<std::string> name;
        std::optional<unsigned> util_percent;
        std::optional<std::uint64_t> memory_used, memory_total;
    };
    virtual std::expected<CardLoad, std::string> card_load(unsigned index) = 0;
};

}  // namespace k4::platform
