// The package's Unity-only start-up and quit paths, run against our UnityEngine
// declarations in a folder without the native libraries: a game that ships
// Texbridge alone, or never starts the SDK, reaches no native code when it
// enters play mode or quits, however often it enters play mode without a domain
// reload. The process's own exit (ProcessExit, DomainUnload) follows; CTest
// fails the run on any exception printed then.
using System;
using System.Linq;
using System.Reflection;
using Orvex;
using UnityEngine;

static class QuitWithoutStartTests
{
    static int failures;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "PASS " : "FAIL ") + what);
        if (!condition) failures++;
    }

    static int Main()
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
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
