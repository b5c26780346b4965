// The integration guide's C# snippet in a minimal application that updates
// itself: when it finds a new version of itself staged beside it as
// "<its own path>.new", it starts relauncher.exe from its own folder and
// exits, and the relauncher swaps the files and starts it again.
//
// The tests compile it (mcs -target:winexe SelfUpdate.cs) but cannot run it:
// there is no .NET run-time for Wine among Debian's packages.
using System;
using System.Diagnostics;
using System.IO;

static class SelfUpdate
{
    static int Main()
    {
        string self = Process.GetCurrentProcess().MainModule.FileName;
        string newFile = self + ".new";
        string relauncher = Path.Combine(Path.GetDirectoryName(self), "relauncher.exe");
        if (!File.Exists(newFile))
            return 0;
        StartRelauncher(relauncher, self, newFile);
        return 0;  // exit at once: the relauncher waits for this process to end
    }

    // Starts the relauncher without waiting for it. Process.Start throws
    // when the relauncher cannot be started, so a failure is not missed.
    static void StartRelauncher(string relauncher, string target, string newFile)
    {
        var start = new ProcessStartInfo(relauncher)
        {
            // Set Arguments, not ArgumentList: the relauncher knows no escapes.
            Arguments = $"\"{target}\" \"{newFile}\"",
            UseShellExecute = false,
        };
        Process.Start(start).Dispose();
    }
}
