using System;
using System.Diagnostics;
using System.IO;
using System.Text.RegularExpressions;
using Orvex;

namespace Orvex.Tests
{
    static class LogTests
    {
        public static void Register()
        {
            TestRunner.Add("log", "InitializeSetsTheConfigDirectoryBeforeTheFirstLine", () =>
            {
                TestEnvironment.EnsureInitialized();
                // InitAppInfo's first line made the reporter: it must have used our directory.
                foreach (var dir in new[] { "Keplog", "CrashDatabase", "Ventry" })
                    Check.True(Directory.Exists(Path.Combine(TestEnvironment.ConfigDir, dir)),
                               dir + " under the configured directory");
            });

            TestRunner.Add("log", "LevelsReachTheConsoleWithTagAndThreadPrefix", () =>
            {
                var child = ChildProcess.Start("log-lines");
                Check.Equal(0, child.ExitCode, "child exit code; stderr: " + child.Stderr);
                Check.True(Regex.IsMatch(child.Stdout, @"^\[Info \]\(\d+\) \[Net\]hello$", RegexOptions.Multiline),
                           "Info line on stdout: " + child.Stdout);
                Check.True(Regex.IsMatch(child.Stdout, @"^\[Warn \]\(\d+\) \[Net\]sl\u00f6w$", RegexOptions.Multiline),
                           "Warn line (UTF-8 text) on stdout: " + child.Stdout);
                Check.True(Regex.IsMatch(child.Stderr, @"^\[Error\]\(\d+\) \[\]$", RegexOptions.Multiline),
                           "Error line with null tag and message on stderr: " + child.Stderr);
                Check.True(child.Stdout.Contains("records written"), "the child got past OrvexLog.Record");
            });

            TestRunner.Add("log", "FatalEndsTheProcessAfterTheLine", () =>
            {
                var child = ChildProcess.Start("log-fatal");
                Check.True(child.ExitCode != 0, "child must not exit normally, got " + child.ExitCode);
                Check.True(Regex.IsMatch(child.Stderr, @"^\[Fatal\]\[[^\]]+:\d+\] \[Net\]bye$", RegexOptions.Multiline),
                           "Fatal line on stderr: " + child.Stderr);
                Check.True(!child.Stdout.Contains("after fatal"), "no managed code ran after Fatal");
            });

            TestRunner.Add("log", "UnknownLevelIsRefused", () =>
            {
                Check.Throws<ArgumentOutOfRangeException>(() => OrvexLog.Write((OrvexLogLevel)0, "t", "m"), "level 0");
                Check.Throws<ArgumentOutOfRangeException>(() => OrvexLog.Write((OrvexLogLevel)5, "t", "m"), "level 5");
            });
        }

        // Bodies run in a child process, whose console output the parent reads.
        public static int RunChild(string mode)
        {
            TestEnvironment.EnsureInitialized();
            switch (mode)
            {
                case "log-lines":
                    OrvexLog.Info("Net", "hello");
                    OrvexLog.Warn("Net", "sl\u00f6w");
                    OrvexLog.Error(null, null);
                    OrvexLog.Record("cs-category", "first record");
                    OrvexLog.Record("cs-category", "second record");
                    Console.WriteLine("records written");
                    return 0;
                case "log-fatal":
                    OrvexLog.Fatal("Net", "bye");
                    Console.WriteLine("after fatal");
                    return 0;
                default:
                    Console.Error.WriteLine("unknown child mode " + mode);
                    return 2;
            }
        }
    }

    // This test program run again with "--child MODE", sharing the parent's configuration directory.
    sealed class ChildProcess
    {
        public int ExitCode;
        public string Stdout, Stderr;

        public static ChildProcess Start(string mode)
        {
            var exe = typeof(ChildProcess).Assembly.Location;
            var info = new ProcessStartInfo("mono", "\"" + exe + "\" --child " + mode)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            info.EnvironmentVariables["ORVEX_CS_CONFIG_DIR"] = Path.Combine(TestEnvironment.ConfigDir, mode);
            // A child that aborts must not leave a core file or wait on a crash dialog.
            info.EnvironmentVariables["MONO_DEBUG"] = "no-gdb-backtrace";
            using (var process = Process.Start(info))
            {
                var stderr = process.StandardError.ReadToEndAsync();
                var result = new ChildProcess { Stdout = process.StandardOutput.ReadToEnd() };
                result.Stderr = stderr.Result;
                process.WaitForExit();
                result.ExitCode = process.ExitCode;
                return result;
            }
        }
    }
}
