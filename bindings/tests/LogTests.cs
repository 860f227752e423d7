using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using Orvex;

namespace Orvex.Tests
{
    static class LogTests
    {
        static readonly string[] UnicodeDirParts = { "Z\u00fcrich", "\u30e6\u30fc\u30b6\u30fc" };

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

            TestRunner.Add("log", "LoneSurrogatesAreWrittenAsReplacementCharacters", () =>
            {
                var child = ChildProcess.Start("log-surrogates");
                Check.Equal(0, child.ExitCode, "child exit code; stderr: " + child.Stderr);
                Check.True(Regex.IsMatch(child.Stdout, @"^\[Info \]\(\d+\) \[Net\]a\uFFFDb$", RegexOptions.Multiline),
                           "lone high surrogate: " + child.Stdout);
                Check.True(Regex.IsMatch(child.Stdout, @"^\[Warn \]\(\d+\) \[\uFFFDt\]x\uFFFD\uFFFDy " + "\uD83D\uDE00$",
                                         RegexOptions.Multiline),
                           "lone low surrogate in the tag, a reversed pair, and a whole pair kept: " + child.Stdout);
                Check.True(child.Stdout.Contains("records written"), "the child got past OrvexLog.Record");
            });

            TestRunner.Add("log", "NonAsciiConfigDirectoryKeepsItsName", () =>
            {
                var child = ChildProcess.Start("config-dir-unicode");
                Check.Equal(0, child.ExitCode, "child exit code; stderr: " + child.Stderr);
                // The child's own directory holds exactly the path it was given, character for character.
                var root = ChildProcess.ConfigDirOf("config-dir-unicode");
                Check.Equal(UnicodeDirParts[0], string.Join("|", Directory.GetDirectories(root).Select(Path.GetFileName)),
                            "the only entry of the child's directory");
                var dir = Path.Combine(root, UnicodeDirParts[0]);
                Check.Equal(UnicodeDirParts[1], string.Join("|", Directory.GetDirectories(dir).Select(Path.GetFileName)),
                            "the only entry below it");
                Check.True(Directory.Exists(Path.Combine(dir, UnicodeDirParts[1], "Keplog")), "Keplog under " + dir);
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
            if (mode == "config-dir-unicode")
            {
                OrvexSdk.Initialize(Path.Combine(TestEnvironment.ConfigDir, UnicodeDirParts[0], UnicodeDirParts[1]),
                                    "orvex-cs-tests", "cs-user", "cs-device");
                return 0;
            }
            TestEnvironment.EnsureInitialized();
            switch (mode)
            {
                case "log-surrogates":
                    OrvexLog.Info("Net", "a\uD800b");
                    OrvexLog.Warn("\uDC00t", "x\uDC00\uD800y \uD83D\uDE00");
                    OrvexLog.Record("c\uD800", "\uDFFF");
                    Console.WriteLine("records written");
                    return 0;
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

    // This test program run again with "--child MODE", in a configuration directory of its own below the
    // parent's.
    sealed class ChildProcess
    {
        public int ExitCode;
        public string Stdout, Stderr;

        public static string ConfigDirOf(string mode) { return Path.Combine(TestEnvironment.ConfigDir, mode); }

        public static ChildProcess Start(string mode)
        {
            var exe = typeof(ChildProcess).Assembly.Location;
            var info = new ProcessStartInfo("mono", "\"" + exe + "\" --child " + mode)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            info.EnvironmentVariables["ORVEX_CS_CONFIG_DIR"] = ConfigDirOf(mode);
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
