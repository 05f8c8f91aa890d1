#pragma once
// The selection captures as the plug-in hands them over and as the page reads them. A plug-in
// from 1.10 on sends one image of raw pixels ("pixels": {width, height, components, base64}),
// untouched by the anti-truncation modes; an older one (1.9.4) sends three PNG texts, the one
// for the service already turned. The page reads one record either way: the PNG of the source
// ("sourceImageBase64") and the one to send ("inputImageBase64", "imageBase64"), made here for
// the raw form, the turn applied here as the request asked. Where the program keeps the files
// (a `CaptureStore`), the record names them by id and size instead of carrying them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "link/capture_store.h"

namespace k4 {

// "ps.selection.capture" and the variants that return the selection's pixels.
bool is_pixel_capture_action(std::string_view action);

// The anti-truncation turn, its own inverse: per pixel s = max + min of the colour channels,
// each colour channel c becomes s - c (alpha stays); mode 2 also flips the rows. Other modes
// leave the pixels alone.
void anti_truncate(std::string& pixels, std::uint32_t width, std::uint32_t height, std::uint32_t channels, int mode);

// A raw-form record (its "data.pixels.base64" given apart as `pixels_base64`, the member itself
// left empty or absent) turned into the record the page reads; the reason when the pixels do
// not make the image their record announces. Each image goes once: "imageBase64" is the input,
// "sourceImageBase64" is there only when the turn made it another image, and `kImageOnce` tells
// the page's receiver to name them as the older form does ("inputImageBase64", and the source
// being the input), so three names never cost three copies of tens of megabytes over the hop.
inline constexpr const char* kImageOnce = "imageOnce";
// With a store the files stay in the program: "imageId" and "imageBytes" name the input,
// "sourceImageId" and "sourceImageBytes" the source where the turn made it another, and
// `kImageRef` tells the page's receiver to take them from the store by id.
inline constexpr const char* kImageRef = "imageRef";
// With a store an opaque capture also gets the card's thumbnail of its source, a JPEG of the
// size and quality of the main page's image store (kit/image-store.js): "thumbId" and
// "thumbBytes" name it.
inline constexpr std::uint32_t kCaptureThumbEdge = 512;
inline constexpr int kCaptureThumbQuality = 78;
Result<Json> page_capture_record(Json record, std::string_view pixels_base64, int anti_mode,
                                 CaptureStore* store = nullptr);

// The failure the page gets in place of a capture whose pixels are unusable.
Json capture_failure_record(const Json& record, std::string_view reason);

}  // namespace k4
