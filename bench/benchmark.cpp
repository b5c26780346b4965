// Measures two builds of relauncher.exe side by side under Wine, runs of
// the one and the other interleaved so that both see the same machine, and
// prints a Markdown table: how long an idle run takes, how soon the target
// starts once the parent has ended (new file beside the target, and a
// 32 MiB new file on another volume), how far a replace run goes past the
// 4 s grace, and the relauncher's peak memory in a replace run (an idle
// run ends before it can be read).
//
//   benchmark.exe RUNS PREVIOUS
//
// PREVIOUS is the file name of the previous build, beside this program and
// the relauncher.exe built with it.
#include "relauncher_run.h"
#include "test_files.h"

#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const size_t LargeNewFileBytes = 32 << 20;

struct Measure {
    const char *name;
    const char *unit;
    std::vector<double> values[2];  // previous build, this build
};

// Polls the relauncher's peak working set until it ends: Wine answers only
// for a process that still runs.
double WaitAndMeasurePeakKiB(HANDLE process)
{
    SIZE_T peak = 0;
    while (WaitForSingleObject(process, 5) == WAIT_TIMEOUT) {
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        if (GetProcessMemoryInfo(process, &counters, sizeof(counters)))
            peak = std::max(peak, counters.PeakWorkingSetSize);
    }
    return peak / 1024.0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintRow(const Measure &m)
{
    if (m.values[0].empty() || m.values[1].empty()) {
        printf("| %s | no data | no data | |\n", m.name);
        return;
    }
    double before = Median(m.values[0]), after = Median(m.values[1]);
    auto range = [](const std::vector<double> &v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    auto r0 = range(m.values[0]), r1 = range(m.values[1]);
    printf("| %s | %.0f %s (%.0f to %.0f) | %.0f %s (%.0f to %.0f) | %.2f |\n", m.name, before, m.unit, r0.first,
           r0.second, after, m.unit, r1.first, r1.second, before > 0 ? after / before : 0.0);
}

// A replace run of `relauncher`, from version 1 to version 2 staged as
// `newFile`; returns the milliseconds from the parent's end to version 2's
// start, and adds how far the run went past the grace.
double ReplaceRun(const std::wstring &relauncher, const std::wstring &app, const std::wstring &newFile,
                  const std::wstring &folder, std::vector<double> *pastGrace, std::vector<double> *peak)
{
    ParentSetup setup;
    setup.relauncher = relauncher;
    RelauncherRun run(ParentMode::Stay, Quote(app) + L" " + Quote(newFile), folder, setup);
    double peakKiB = WaitAndMeasurePeakKiB(run.relauncher);
    if (peak)
        peak->push_back(peakKiB);
    if (pastGrace)
        pastGrace->push_back(static_cast<double>(run.RelauncherLifetimeMs()) - GraceMs);
    TargetRecord record = ReadRecord(app, 15000);
    if (!record.ran || record.version != 2)
        throw std::runtime_error("a replace run did not start version 2");
    WaitForSingleObject(run.parent, 10000);
    return static_cast<double>(record.started - run.ParentExited()) / FileTimeMs;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: benchmark.exe RUNS PREVIOUS\n");
        return 2;
    }
    int runs = std::max(1, atoi(argv[1]));
    auto wide = [](const char *s) {
        std::wstring w(MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0), L'\0');
        MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], static_cast<int>(w.size()));
        w.resize(w.size() - 1);
        return w;
    };
    const std::wstring relaunchers[2] = {ProgramDirectory() + L"\\" + wide(argv[2]),
                                         ProgramDirectory() + L"\\relauncher.exe"};
    const std::wstring version1 = ProgramDirectory() + L"\\test_target_v1.exe";
    const std::wstring version2 = ProgramDirectory() + L"\\test_target_v2.exe";

    Measure idle = {"idle run, start to exit", "ms", {}};
    Measure sameVolume = {"parent ended to target started, new file beside the target", "ms", {}};
    Measure otherVolume = {"parent ended to target started, 32 MiB new file on another volume", "ms", {}};
    Measure pastGrace = {"replace run past the 4000 ms grace, new file beside the target", "ms", {}};
    Measure replacePeak = {"peak working set, replace run", "KiB", {}};

    try {
        // Version 2 padded to 32 MiB: the loader ignores what follows the image.
        const std::string large = ReadFileBytes(version2) + std::string(LargeNewFileBytes, '\0');
        for (int i = 0; i < runs; ++i) {
            // Alternate which build goes first, so that neither always follows the other.
            for (int k = 0; k < 2; ++k) {
                const int b = (i + k) % 2;
                fprintf(stderr, "run %d of %d, %s build\n", i + 1, runs, b ? "this" : "previous");
                TestDirectory dir;
                {
                    ParentSetup setup;
                    setup.relauncher = relaunchers[b];
                    RelauncherRun run(ParentMode::Stay, L"", dir.Path(), setup);
                    WaitForSingleObject(run.relauncher, 30000);
                    idle.values[b].push_back(static_cast<double>(run.RelauncherLifetimeMs()));
                }
                const std::wstring app = dir / L"app.exe";
                CopyFileOrFail(version1, app);
                CopyFileOrFail(version2, dir / L"app.new");
                sameVolume.values[b].push_back(ReplaceRun(relaunchers[b], app, dir / L"app.new", dir.Path(),
                                                          &pastGrace.values[b], &replacePeak.values[b]));

                TestDirectory download(L"D:");
                CopyFileOrFail(version1, app);
                DeleteFileW((app + L".ran").c_str());
                WriteFileBytes(download / L"app.new", large);
                otherVolume.values[b].push_back(
                    ReplaceRun(relaunchers[b], app, download / L"app.new", dir.Path(), nullptr, nullptr));
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }

    WIN32_FILE_ATTRIBUTE_DATA exe[2] = {};
    for (int b = 0; b < 2; ++b)
        GetFileAttributesExW(relaunchers[b].c_str(), GetFileExInfoStandard, &exe[b]);

    printf("| measure, median (min to max) of %d runs | previous build | this build | ratio |\n", runs);
    printf("|---|---|---|---|\n");
    for (const Measure *m : {&idle, &sameVolume, &otherVolume, &pastGrace, &replacePeak})
        PrintRow(*m);
    printf("| relauncher.exe size | %lu bytes | %lu bytes | %.2f |\n", exe[0].nFileSizeLow, exe[1].nFileSizeLow,
           static_cast<double>(exe[1].nFileSizeLow) / exe[0].nFileSizeLow);
    return 0;
}
