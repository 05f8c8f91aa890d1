#pragma once
// `color_match`: the pages' one road to the native colour pipeline. Two RGBA
// images travel in one raw body with a JSON "meta" header; the reply is one
// binary record (information block, corrected image, optional base image).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/capture_files.h"
#include "core/command.h"

namespace k4 {

void register_color_commands(CommandTable& table);

namespace color_native {

// Admits colour jobs in the order they arrive, as many at once as their working memory allows:
// a job starts when every earlier one has started and the jobs running with it need together
// no more than twice the largest of them (or `floor_bytes`, whichever is more). Equal large
// jobs therefore run two at a time, which keeps the cores busy through each job's serial
// stretches while the memory stays within twice one job's; small ones run several at once.
// A job alone always runs, however large.
class JobBudget {
 public:
    // `on_idle` runs whenever the last running job has left (under the budget's lock, so no job
    // starts meanwhile).
    explicit JobBudget(std::size_t floor_bytes, std::function<void()> on_idle = {})
        : floor_(floor_bytes), on_idle_(std::move(on_idle)) {}
    JobBudget(const JobBudget&) = delete;
    JobBudget& operator=(const JobBudget&) = delete;

    // Held while the job runs; its memory goes back to the budget when it ends.
    class Lease {
     public:
        Lease() = default;
        Lease(Lease&& o) noexcept : budget_(o.budget_), need_(o.need_) { o.budget_ = nullptr; }
        Lease& operator=(Lease&& o) noexcept;
        ~Lease() { release(); }
        void release() noexcept;

     private:
        friend class JobBudget;
        Lease(JobBudget* b, std::size_t need) : budget_(b), need_(need) {}
        JobBudget* budget_ = nullptr;
        std::size_t need_ = 0;
    };

    // Waits for the job's turn and room for `need` bytes.
    Lease admit(std::size_t need);

    std::size_t running() const;
    std::size_t queued() const;

 private:
    bool fits(std::size_t need) const;
    void leave(std::size_t need) noexcept;

    const std::size_t floor_;
    const std::function<void()> on_idle_;
    mutable std::mutex lock_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0, serving_ = 0;
    std::size_t in_use_ = 0;
    std::vector<std::size_t> running_needs_;
};

// The budget every colour job of the process goes through.
JobBudget& job_budget();

// The working memory a job on a pair of this size is counted for.
std::size_t job_need_bytes(std::uint64_t width, std::uint64_t height);

// One whole job after the header was parsed: size checks, the process-wide
// colour lock, conversion, pipeline and reply assembly. Returns the reply bytes
// or the failure text.
std::expected<std::string, std::string> run_color_job(const std::string& body, const nlohmann::json& meta);

// The image-file form ("form": "png"): the service's answer and the reference as PNG files in
// one body, the answer's anti-truncation turn taken off here, the reference stretched to the
// answer's size; the reply's information block is followed by the corrected image, the answer
// as turned back (with "wantRaw") and the base, each a PNG, their lengths in the block. With
// "keep" and a place to keep them, the three files are kept there too, their ids in the block
// ("mainId", "rawId", "baseId"), and the base and the raw answer are left out of the reply
// ("rawBytes" and "baseBytes" 0): the page names them by id where it would have sent them back.
// With "keepAnswer" as well, the answer's file as it was sent ("answerId"); with "keepOnly" the
// result too is left out ("mainBytes" 0), its thumbnail still sent.
std::expected<std::string, std::string> run_color_png_job(const std::string& body, const nlohmann::json& meta,
                                                          const CaptureFiles* keep = nullptr);

// The encode form ("form": "encode", see EncodeJobSpec): the page's RGBA picture as the PNG
// file to place, in the image-file form's reply (the file as "main", its thumbnail; with
// "keep" its id as "mainId", and "answerId" for the relay's answer `answer` with "keepAnswer").
std::expected<std::string, std::string> run_color_encode_job(std::string_view rgba, const nlohmann::json& meta,
                                                             const CaptureFiles* keep, const CaptureFile& answer);

}  // namespace color_native
}  // namespace k4
