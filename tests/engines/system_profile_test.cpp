// The system profile on fixture trees of /proc, /sys and the PCI id list, with and without a
// stand-in NVIDIA management library.
#include "engine_test_support.h"
#include "engines/system_profile.h"

namespace k4::test {
namespace {

// Each test gets its own small root directory with the CPU, memory, release and PCI id files
// already in place, then adds the cards and processes it needs before calling profile(). The
// collector reads under that root, so the expected values can be exact.
class ProfileTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = home.path() / "root";
        // Three processor blocks but only two distinct pairs of physical id and core id, (0,0) and
        // (0,1), which is why the tests expect 3 logical and 2 physical cores.
        write_file(root / "proc/cpuinfo",
                   "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 2\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t: 1\n\n");
        // 16777216 kB / 1024 = 16384 MB, the ramMB expected below.
        write_file(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1 kB\n");
        write_file(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        write_file(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        // Indentation carries the meaning here: vendors start the line, devices have one tab,
        // subsystems two. Vendor 1002 has no entry, and the fallback name "PCI 1002:73bf" depends
        // on that.
        write_file(root / "usr/share/misc/pci.ids",
                   "# fixture\n8086  Intel Corporation\n\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
                   "10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n\t\t1043 889a  sub\n"
                   "C 03  Display controller\n");
    }
    void pci(const std::string& addr, const char* cls, const char* vendor, const char* device) {
        write_file(root / "sys/bus/pci/devices" / addr / "class", std::string(cls) + "\n");
        write_file(root / "sys/bus/pci/devices" / addr / "vendor", std::string(vendor) + "\n");
        write_file(root / "sys/bus/pci/devices" / addr / "device", std::string(device) + "\n");
    }
    // The comm file goes first because writing it creates the process folder, which create_symlink
    // does not do. The link's target need not exist. A pid can be used once per test, since
    // create_symlink throws when the link is already there.
    void process(int pid, const std::string& comm, const std::string& exe, const std::string& argv0 = "") {
        fs::path d = root / "proc" / std::to_string(pid);
        write_file(d / "comm", comm + "\n");
        fs::create_symlink(exe, d / "exe");
        // Arguments in cmdline end with a NUL byte. It is built by count because appending the
        // literal "\0" would add nothing.
        write_file(d / "cmdline", argv0 + std::string(1, '\0'));
    }
    Json profile(const std::string& nvml = "/nonexistent/libnvidia-ml.so.1") {
        engines::ProfileSources s;
        s.root = root;
        s.nvml_library = nvml;
        return engines::collect_system_profile(s);
    }

    TempHome home;
    fs::path root;
};

TEST_F(ProfileTree, OnlyASoftwareRendererGivesNoAdaptersAndNoDriver) {
    pci("0000:00:1f.0", "0x060100", "0x8086", "0x7000");  // a bridge, not a display device
    auto p = profile(K4_FAKE_NVML);
    EXPECT_EQ(p["gpus"], Json::array());
    EXPECT_TRUE(p["nvidiaDriverMajor"].is_null()) << "the library is not touched without an NVIDIA card";
    EXPECT_EQ(p["cpu"], (Json{{"cpuVendor", "GenuineIntel"}, {"logicalCores", 3}, {"physicalCores", 2}, {"ramMB", 16384.0}}));
    EXPECT_EQ(p["os"], (Json{{"name", "Linux"}, {"version", "Debian GNU/Linux 12 (bookworm)"}, {"kernel", "6.1.0-18-amd64"}}));
}

TEST_F(ProfileTree, IntelAndNvidiaWithoutTheLibraryAreBothListedWithoutADriver) {
    pci("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
    pci("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    auto p = profile();
    ASSERT_EQ(p["gpus"].size(), 2u);
    EXPECT_EQ(p["gpus"][0]["name"], "Intel Iris Xe Graphics");
    // 4318 is 0x10de in decimal. Without the library the card's memory is reported as 0.0, not
    // left out.
    EXPECT_EQ(p["gpus"][1], (Json{{"name", "NVIDIA GeForce RTX 4090"}, {"vendorId", 4318}, {"dedicatedMB", 0.0}, {"sharedMB", 0.0}}));
    EXPECT_TRUE(p["nvidiaDriverMajor"].is_null());
}

TEST_F(ProfileTree, AStandInLibraryReportsTheDriverMajorAndTheCardsMemory) {
    pci("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    pci("0000:02:00.0", "0x030000", "0x1002", "0x73bf");
    // These two files hold bytes: 17163091968 / 1048576 = 16368 MB dedicated, and 8589934592 /
    // 1048576 = 8192 MB shared.
    write_file(root / "sys/bus/pci/devices/0000:02:00.0/mem_info_vram_total", "17163091968\n");
    write_file(root / "sys/bus/pci/devices/0000:02:00.0/mem_info_gtt_total", "8589934592\n");
    auto p = profile(K4_FAKE_NVML);
    EXPECT_EQ(p["nvidiaDriverMajor"], 535);
    EXPECT_EQ(p["gpus"][0]["dedicatedMB"], 8192.0);
    EXPECT_EQ(p["gpus"][1]["name"], "PCI 1002:73bf") << "a device missing from the id list keeps its ids";
    EXPECT_EQ(p["gpus"][1]["dedicatedMB"], 16368.0);
    EXPECT_EQ(p["gpus"][1]["sharedMB"], 8192.0);
}

TEST_F(ProfileTree, ARunningPhotoshopGivesTheYearInItsFolderName) {
    process(10, "bash", "/usr/bin/bash");
    // The exe link names the Wine preloader, so the year has to be found in the Windows path of
    // the first argument. 1999 is out of range and the search goes on to process 30.
    process(20, "Photoshop.exe", "/usr/bin/wine64-preloader", "C:\\Program Files\\Adobe\\Adobe Photoshop 1999\\Photoshop.exe");
    process(30, "Photoshop.exe", "/usr/bin/wine64-preloader",
            "C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
    EXPECT_EQ(profile()["photoshopYear"], 2025) << "a year outside 2015..2100 is passed over";
}

TEST_F(ProfileTree, NoPhotoshopOrOneWithoutAYearGivesNull) {
    process(20, "photoshop", "/opt/Adobe Photoshop/photoshop");
    EXPECT_TRUE(profile()["photoshopYear"].is_null());
}

TEST(ProfileRules, TheLongestLeadingMountPointHoldsTheDataFolder) {
    std::vector<platform::DiskFact> disks = {{"/", 100}, {"/home", 200}, {"/home/u/.local/share/k4", 300}, {"/home/u/x", 400}};
    EXPECT_EQ(engines::disk_free_for("/home/u/.local/share/k4/晴岚画匣", disks), 300u);
    // "/home/u/.local/share/k4" is a prefix of this path as text but not as a folder, so "/home"
    // with 200 is the longest match left.
    EXPECT_EQ(engines::disk_free_for("/home/u/.local/share/k4x", disks), 200u) << "mount points lead component by component";
    EXPECT_EQ(engines::disk_free_for("/srv", {{"/home", 1}}), std::nullopt);
    EXPECT_EQ(engines::driver_major("535.104.05"), 535u);
    EXPECT_EQ(engines::driver_major("x.1"), std::nullopt);
    // The number before the dot does not fit in 32 bits, and the result is no value instead of a
    // wrapped one.
    EXPECT_EQ(engines::driver_major("99999999999.1"), std::nullopt);
}

TEST(ProfileRules, MonitorsAreMatchedToThePrimaryAndTheAppMonitorByGeometry) {
    engines::MonitorFacts f;
    // B lies to the left of A, so its x is negative and must keep its sign in the entries.
    f.all = std::vector<platform::MonitorInfo>{{"A", 0, 0, 2560, 1440, 1.25}, {"B", -1920, 0, 1920, 1080, 1.0}};
    f.primary = f.all->at(0);
    f.app = f.all->at(1);
    auto list = engines::monitor_entries(f);
    // The scale is given to the page as a whole percentage: 1.25 becomes 125.
    EXPECT_EQ(list[0], (Json{{"w", 2560}, {"h", 1440}, {"x", 0}, {"y", 0}, {"scale", 125}, {"primary", true}, {"app", false}}));
    EXPECT_EQ(list[1]["x"], -1920);
    EXPECT_EQ(list[1]["app"], true);
}

TEST(ProfileCommand, AnswersWithTheMonitorsAndEveryPartAsOneObject) {
    EngineWorld world;
    auto p = world.call("system_profile", nullptr, "setup-less-caller");
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["monitors"].size(), 1u);
    // Only the presence of the keys is checked, because a part that finds nothing stays in the
    // reply as null.
    for (const char* k : {"gpus", "nvidiaDriverMajor", "photoshopYear", "cpu", "diskFreeMB", "os"}) EXPECT_TRUE(p.contains(k)) << k;
    EXPECT_GT(p["cpu"]["logicalCores"].get<int>(), 0);
}

}  // namespace
}  // namespace k4::test
