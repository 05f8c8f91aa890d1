// The eye-gaze compositor's per-move work as OpenCV matrix operations, the reference
// bench/ui/eye-gaze.bench.mjs times the page's K4EyeGazeCore.renderAll against on the same
// prepared layers: per eye, warpAffine of the iris texture and its alpha into the crop, then
// the opening mask, shade, front-layer and catch-light blends. Reads one file of eyes (see the
// bench), prints "<median ms per move>".
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// Blends a stack of prepared layers into each eye crop and times one pass over all the eyes. The
// file is loaded once, before any timing, and the layers are only read from then on. Each eye is
// composed independently into its own output, in float, and rounded to bytes at the end. An
// untimed pass comes first, so the samples leave out first-call costs.
struct Eye {
    int w = 0, h = 0, t = 0;
    float m[6] = {};       // crop pixel -> texture coordinates
    float dx = 0, dy = 0;  // catch-light shift
    float scale = 8, shrink = 0, feather = 0.6f;
    // Channels 0 and 1 of maps1 hold shade and opening, those of maps2 the front layer and the
    // catch light; texA gives its alpha in channel 0.
    cv::Mat base, orig, maps1, maps2, tex, texA;  // CV_8UC4
};

// create allocates the rows without gaps, so one read can fill the whole matrix.
bool read_mat(std::ifstream& in, cv::Mat& m, int w, int h) {
    m.create(h, w, CV_8UC4);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(m.data), static_cast<std::streamsize>(w) * h * 4));
}

std::vector<Eye> read_eyes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    int32_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    // The count starts at 0, so a file that cannot be opened gives an empty list, as does a
    // negative count.
    std::vector<Eye> eyes(static_cast<std::size_t>(std::max(0, n)));
    for (auto& e : eyes) {
        int32_t dims[3];
        in.read(reinterpret_cast<char*>(dims), sizeof dims);
        e.w = dims[0]; e.h = dims[1]; e.t = dims[2];
        float f[11];
        in.read(reinterpret_cast<char*>(f), sizeof f);
        std::copy(f, f + 6, e.m);
        e.dx = f[6]; e.dy = f[7]; e.scale = f[8]; e.shrink = f[9]; e.feather = f[10];
        // The planes follow one another without headers, so this order is the file format: four of
        // crop size, then two of t × t.
        read_mat(in, e.base, e.w, e.h); read_mat(in, e.orig, e.w, e.h);
        read_mat(in, e.maps1, e.w, e.h); read_mat(in, e.maps2, e.w, e.h);
        read_mat(in, e.tex, e.t, e.t); read_mat(in, e.texA, e.t, e.t);
    }
    return eyes;
}

void compose(const Eye& e, cv::Mat& out) {
    cv::Mat M = (cv::Mat_<float>(2, 3) << e.m[0], e.m[1], e.m[2], e.m[3], e.m[4], e.m[5]);
    cv::Mat tex, texA;
    // M already maps crop to texture, and WARP_INVERSE_MAP stops OpenCV from inverting it. Outside
    // the texture the alpha reads 0, so the base shows through.
    cv::warpAffine(e.tex, tex, M, {e.w, e.h}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    cv::warpAffine(e.texA, texA, M, {e.w, e.h}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    std::vector<cv::Mat> m1, m2, ta;
    cv::split(e.maps1, m1);
    cv::split(e.maps2, m2);
    cv::split(texA, ta);
    cv::Mat mask, shade, alpha, front, light;
    // Computes ((v − 128) / scale − shrink) / (2 · feather) + 0.5, so scale and feather must not
    // be zero. With the defaults 128 gives 0.5, 132 about 0.92, and 133 already clamps to 1.
    m1[1].convertTo(mask, CV_32F, 1.0 / (e.scale * 2 * e.feather), -128.0 / (e.scale * 2 * e.feather) - e.shrink / (2 * e.feather) + 0.5);
    cv::min(cv::max(mask, 0.0), 1.0, mask);
    m1[0].convertTo(shade, CV_32F, 1.0 / 255);
    ta[0].convertTo(alpha, CV_32F, 1.0 / 255);
    alpha = alpha.mul(mask);
    m2[0].convertTo(front, CV_32F, 1.0 / 255);
    // The negative signs belong to the inverse map: with dx = 2, output column 10 reads column 8,
    // which moves the light right.
    cv::Mat shift = (cv::Mat_<float>(2, 3) << 1, 0, -e.dx, 0, 1, -e.dy);
    cv::Mat lightA, origShifted;
    cv::warpAffine(m2[1], lightA, shift, {e.w, e.h}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    cv::warpAffine(e.orig, origShifted, shift, {e.w, e.h}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    lightA.convertTo(light, CV_32F, 1.0 / 255);
    light = light.mul(mask);
    cv::Mat base, orig, texF, origS;
    e.base.convertTo(base, CV_32FC4);
    e.orig.convertTo(orig, CV_32FC4);
    tex.convertTo(texF, CV_32FC4);
    origS.create(e.h, e.w, CV_32FC4);
    origShifted.convertTo(origS, CV_32FC4);
    // mul needs equal channel counts, so each single-channel weight is repeated four times.
    auto four = [](const cv::Mat& a) { cv::Mat r; cv::merge(std::vector<cv::Mat>{a, a, a, a}, r); return r; };
    cv::Mat a4 = four(alpha), f4 = four(front), l4 = four(light), s4 = four(shade);
    cv::Mat one = cv::Mat::ones(e.h, e.w, CV_32FC4);
    // The order sets what covers what: iris over base, front layer over iris, catch light on top.
    // Shade darkens only the iris: base 100, texture 200, shade 0.8 and alpha 0.5 give 50 + 80 =
    // 130.
    cv::Mat r = base.mul(one - a4) + texF.mul(s4).mul(a4);
    r = r.mul(one - f4) + orig.mul(f4);
    r = r.mul(one - l4) + origS.mul(l4);
    r.convertTo(out, CV_8UC4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) { std::fprintf(stderr, "usage: eye_gaze_reference <eyes file> <runs>\n"); return 2; }
    auto eyes = read_eyes(argv[1]);
    int runs = std::max(1, std::atoi(argv[2]));
    // Keeps OpenCV from spreading the work over threads.
    cv::setNumThreads(1);
    std::vector<cv::Mat> outs(eyes.size());
    for (std::size_t i = 0; i < eyes.size(); ++i) compose(eyes[i], outs[i]);
    std::vector<double> ms;
    for (int k = 0; k < runs; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < eyes.size(); ++i) compose(eyes[i], outs[i]);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}
