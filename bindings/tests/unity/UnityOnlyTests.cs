// The package's Unity-only code, run against our declarations of Unity in a
// folder without the native libraries.
//
// Start-up and quit: a game that ships Texbridge alone, or never starts the
// SDK, reaches no native code when it enters play mode or quits, however often
// it enters play mode without a domain reload. The process's own exit
// (ProcessExit, DomainUnload) follows; CTest fails the run on any exception
// printed then.
//
// The editor's build step: the helpers in the package reach the folder of a
// Windows player's executable, and nothing is copied for other players.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using Orvex;
using Orvex.Editor;
using UnityEditor;
using UnityEngine;

static class UnityOnlyTests
{
    static int failures;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "PASS " : "FAIL ") + what);
        if (!condition) failures++;
    }

    static int Main()
    {
        QuitWithoutStart();
        BuildStepCopiesTheHelpers();
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }

    static void QuitWithoutStart()
    {
        const BindingFlags any = BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic;
        var hooks = typeof(OrvexSdk).Assembly.GetTypes()
            .SelectMany(t => t.GetMethods(any))
            .Where(m => m.GetCustomAttributes(typeof(RuntimeInitializeOnLoadMethodAttribute), false).Length > 0)
            .ToArray();
        Check(hooks.Length > 0, "the package has start-up hooks (" + hooks.Length + ")");
        // Unity calls each hook on every entry to play mode; without a domain reload the statics stay.
        for (int entry = 0; entry < 3; entry++)
            foreach (var hook in hooks) hook.Invoke(null, null);

        var quitting = (Action)typeof(Application).GetField("quitting", any).GetValue(null);
        var handlers = quitting == null ? new Delegate[0] : quitting.GetInvocationList();
        Check(handlers.Length > 0, "a quit handler is subscribed");
        Check(handlers.GroupBy(h => h.Method).All(g => g.Count() == 1),
              "each quit handler is subscribed once: " + string.Join(", ", handlers.Select(h => h.Method.Name)));

        try
        {
            if (quitting != null) quitting();
            OrvexSdk.ReleaseNetworkThread();
            OrvexSdk.Shutdown();
            OrvexWebSocket.DispatchAll();
            Check(true, "quit, release and shutdown without a start call nothing native");
        }
        catch (Exception e)
        {
            Check(false, "quit without a start: " + e.GetType().Name + ": " + e.Message);
        }

        // The control: here any native call fails, so the calls above would have shown one.
        try
        {
            OrvexLog.Info("Test", "no library here");
            Check(false, "a native call fails in this folder");
        }
        catch (DllNotFoundException)
        {
            Check(true, "a native call fails in this folder");
        }
    }

    static void BuildStepCopiesTheHelpers()
    {
        // Outside Unity, "Packages/com.orvex.sdk" resolves against the current directory.
        var root = Path.Combine(Path.GetTempPath(), "orvex-unity-tests-" + Process.GetCurrentProcess().Id);
        var helpers = Path.Combine(root, "Packages", "com.orvex.sdk", "Editor", "PlayerHelpers~", "Windows");
        Directory.CreateDirectory(helpers);
        File.WriteAllText(Path.Combine(helpers, "kelvo_crash_handler.exe"), "handler");
        File.WriteAllText(Path.Combine(helpers, "kelvo_module.dll"), "module");
        var cases = new[]
        {
            new { Target = BuildTarget.StandaloneWindows64, Copied = "kelvo_crash_handler.exe=handler,kelvo_module.dll=module" },
            new { Target = BuildTarget.StandaloneLinux64, Copied = "" },
            new { Target = (BuildTarget)13, Copied = "" }, // Android
        };
        var previous = Environment.CurrentDirectory;
        try
        {
            Environment.CurrentDirectory = root;
            foreach (var c in cases)
            {
                var player = Path.Combine(root, "Build-" + c.Target);
                Directory.CreateDirectory(player);
                // A handler left by an earlier build is replaced.
                if (c.Target == BuildTarget.StandaloneWindows64)
                    File.WriteAllText(Path.Combine(player, "kelvo_crash_handler.exe"), "old");
                PlayerHelpers.CopyBesidePlayer(c.Target, Path.Combine(player, "Game.exe"));
                var copied = string.Join(",", Directory.GetFiles(player).OrderBy(f => f, StringComparer.Ordinal)
                    .Select(f => Path.GetFileName(f) + "=" + File.ReadAllText(f)));
                Check(copied == c.Copied, "build step for " + c.Target + ": expected [" + c.Copied + "], got [" + copied + "]");
            }
        }
        catch (Exception e)
        {
            Check(false, "build step: " + e.GetType().Name + ": " + e.Message);
        }
        finally
        {
            Environment.CurrentDirectory = previous;
            Directory.Delete(root, true);
        }
    }
}
