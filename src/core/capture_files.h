#pragma once
// The captures' PNG files the Photoshop link keeps, as the commands that send or match a
// capture read them by id: the relay writes a capture into a service's request and the colour
// step matches against it, without the page sending back the bytes it was given. The files a
// colour job made for a run (its result, the base, the answer as turned back) are kept the
// same way, so that the run's folder and the placing in Photoshop take them by id as well.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace k4 {

using CaptureFile = std::shared_ptr<const std::string>;

struct CaptureFiles {
    // The file, or null when it was released or pushed out by newer captures.
    std::function<CaptureFile(std::string_view id)> read;
    // Keeps a file the program made for a page under a new id ("<job>/<role>"), until the page
    // lets it go or newer files need the room; empty where nothing can be kept.
    std::function<std::string(std::string_view role, std::string png)> keep;
};

// What a page reads when the file of a capture it names is no longer kept; the page then sends
// the bytes it holds instead.
// The same for every file kept by id (captures and a colour job's files): the page's readers
// look for this text.
inline constexpr std::string_view kCaptureGone = "抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取";

}  // namespace k4
