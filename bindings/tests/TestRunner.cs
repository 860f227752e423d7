// A small test runner for the C# bindings: Mono has no test framework on our
// machines, and the cases need nothing beyond named bodies and checks.
//
//   mono OrvexSdkTests.exe [group...]     groups: layout log http fetch websocket texbridge package
//   mono OrvexSdkUnityTests.exe texbridge-unity   the package as the editor builds it, with the Unity stub
//
// Ends with "N passed, N failed, N skipped"; exit 0 when nothing failed, 77
// when everything was skipped (CTest's skip code), 1 otherwise.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using Orvex;

namespace Orvex.Tests
{
    sealed class SkipException : Exception
    {
        public SkipException(string reason) : base(reason) { }
    }

    sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new CheckFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(what + ": expected <" + expected + ">, got <" + actual + ">");
        }

        public static void Bytes(byte[] expected, byte[] actual, string what)
        {
            if (actual == null) throw new CheckFailed(what + ": got null");
            if (!expected.SequenceEqual(actual))
                throw new CheckFailed(what + ": expected " + Hex(expected) + ", got " + Hex(actual));
        }

        public static T Throws<T>(Action body, string what) where T : Exception
        {
            try
            {
                body();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new CheckFailed(what + ": expected " + typeof(T).Name + ", got " + e.GetType().Name + ": " + e.Message);
            }
            throw new CheckFailed(what + ": expected " + typeof(T).Name + ", nothing thrown");
        }

        public static string Hex(byte[] bytes)
        {
            if (bytes.Length > 64) return bytes.Length + " bytes";
            return "[" + BitConverter.ToString(bytes) + "]";
        }
    }

    sealed class TestCase
    {
        public string Group, Name;
        public Action Body;
    }

    static class TestRunner
    {
        static readonly List<TestCase> cases = new List<TestCase>();

        public static void Add(string group, string name, Action body)
        {
            cases.Add(new TestCase { Group = group, Name = name, Body = body });
        }

        static int Main(string[] args)
        {
            // The library keeps its files under the configuration directory, by default beside the
            // executable (here: mono's). Every test process points it at its own temporary folder first.
            bool child = args.Length == 2 && args[0] == "--child";
            TestEnvironment.ConfigDir = child
                ? Environment.GetEnvironmentVariable("ORVEX_CS_CONFIG_DIR")
                : Path.Combine(Path.GetTempPath(), "orvex-cs-" + System.Diagnostics.Process.GetCurrentProcess().Id);
            Directory.CreateDirectory(TestEnvironment.ConfigDir);
            if (child) return LogTests.RunChild(args[1]);
            try
            {
                return Run(args);
            }
            finally
            {
                try { Directory.Delete(TestEnvironment.ConfigDir, true); } catch (IOException) { } catch (UnauthorizedAccessException) { }
            }
        }

        static int Run(string[] args)
        {
            LayoutTests.Register();
            LogTests.Register();
            HttpTests.Register();
            FetchTests.Register();
            WebSocketTests.Register();
            TexbridgeTests.Register();
            PackageTests.Register();
#if ORVEX_UNITY_STUB
            TexbridgeUnityTests.Register();
#endif

            var groups = new HashSet<string>(args);
            int passed = 0, failed = 0, skipped = 0;
            foreach (var test in cases)
            {
                if (groups.Count > 0 && !groups.Contains(test.Group)) continue;
                string label = test.Group + "." + test.Name;
                try
                {
                    test.Body();
                    passed++;
                    Console.WriteLine("PASS " + label);
                }
                catch (SkipException e)
                {
                    skipped++;
                    Console.WriteLine("SKIP " + label + ": " + e.Message);
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL " + label + ": " + (e is CheckFailed ? e.Message : e.ToString()));
                }
            }
            // As a host without Unity must before it exits: the runtime waits for the SDK's callback thread.
            if (TestEnvironment.Initialized) OrvexSdk.ReleaseNetworkThread();
            Console.WriteLine(passed + " passed, " + failed + " failed, " + skipped + " skipped");
            if (failed > 0) return 1;
            return passed == 0 && skipped > 0 ? 77 : 0;
        }
    }

    static class TestEnvironment
    {
        public static string ConfigDir;
        static bool initialized;

        public static bool Initialized { get { return initialized; } }

        // The first use of the library in a test process: SetConfigDir, then InitAppInfo.
        public static void EnsureInitialized()
        {
            if (initialized) return;
            initialized = true;
            OrvexSdk.Initialize(ConfigDir, "orvex-cs-tests", "cs-user", "cs-device");
        }

        // The built binaries' folder: tests find fixtures there.
        public static string BinDir
        {
            get { return Environment.GetEnvironmentVariable("ORVEX_BIN_DIR") ?? AppDomain.CurrentDomain.BaseDirectory; }
        }
    }
}
