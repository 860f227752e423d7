// The package's Unity-only Texbridge code, built as the editor builds it and run against the UnityEngine stub:
// CopyTo through a command buffer whose plugin events the host simulator's render thread runs, and the
// release of what a play session opened when play mode ends.
using System;
using System.Linq;
using System.Reflection;
using Orvex;
using UnityEditor;
using UnityEngine;

namespace Orvex.Tests
{
    static class TexbridgeUnityTests
    {
        const int Bgra = 87; // DXGI_FORMAT_B8G8R8A8_UNORM

        // The plugin in the host simulator with a render thread, which runs the plugin events of the command
        // buffers the stub executes.
        static void WithRenderThread(Action body)
        {
            TestHost.Run(2, () =>
            {
                TestHost.StartRenderThread();
                Graphics.StubPluginEventSink = (callback, eventId, data) =>
                    Check.Equal(1, TestHost.IssuePluginEventAndData(callback, eventId, data), "event issued to the render thread");
                try
                {
                    body();
                }
                finally
                {
                    Graphics.StubPluginEventSink = null;
                }
            });
        }

        static TexbridgeTexture OpenShared(byte[] pixels, int width, int height)
        {
            IntPtr handle = TestHost.CreateSharedTextureOnSecondDevice(width, height, Bgra, pixels, pixels.Length, 0);
            Check.True(handle != IntPtr.Zero, "made on the second device");
            TexbridgeTexture texture;
            Check.True(Texbridge.TryOpen(handle, out texture), "opened");
            return texture;
        }

        // What Unity does for [InitializeOnLoadMethod] after each domain reload.
        static void RunEditorLoadMethods()
        {
            foreach (var method in typeof(Texbridge).Assembly.GetTypes()
                         .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic))
                         .Where(m => m.GetCustomAttributes(typeof(InitializeOnLoadMethodAttribute), false).Length > 0))
                method.Invoke(null, null);
        }

        public static void Register()
        {
            TestRunner.Add("texbridge-unity", "CopyToRunsOnTheRenderThreadEachFrame", () => WithRenderThread(() =>
            {
                const int w = 16, h = 8, size = w * h * 4;
                var shared = OpenShared(new byte[size], w, h);
                var destination = Texture2D.CreateExternalTexture(w, h, TextureFormat.BGRA32, false, false,
                                                                   TestHost.CreateUnityTexture(w, h, Bgra));
                for (int frame = 0; frame < 3; frame++)
                {
                    var pixels = Enumerable.Range(0, size).Select(i => (byte)(i * 3 + frame)).ToArray();
                    Check.Equal(1, TestHost.WriteSharedTexture(shared.SharedHandle, pixels, size), "producer wrote frame " + frame);
                    Check.True(Texbridge.CopyTo(shared, destination), "copy queued in frame " + frame);
                    TestHost.FlushRenderThread();
                    Check.Bytes(pixels, TestHost.Read(destination.GetNativeTexturePtr(), size), "pixels of frame " + frame);
                }
                Check.Equal(3L, TestHost.UnityDeviceCopies(1), "copies on the render thread");
                Check.Equal(0L, TestHost.UnityDeviceCopies(0), "copies on any other thread");

                // A refused copy issues no event.
                int executed = Graphics.StubExecuted;
                Check.True(!Texbridge.CopyTo(shared, IntPtr.Zero), "copy without a destination refused");
                Check.Equal(executed, Graphics.StubExecuted, "no command buffer for a refused copy");
                Check.Throws<ArgumentNullException>(() => Texbridge.CopyTo(shared, (Texture)null), "null destination");
            }));

            TestRunner.Add("texbridge-unity", "EndOfPlayModeReleasesTexturesAndThePluginsCache", () => WithRenderThread(() =>
            {
                RunEditorLoadMethods();
                RunEditorLoadMethods(); // a second load (domain reload off) adds no second handler
                Check.Equal(1, EditorApplication.StubPlayModeHandlerCount, "play-mode handlers");

                long before = TestHost.LiveObjects();
                var shared = OpenShared(new byte[8 * 8 * 4], 8, 8);
                Texture2D external = Texbridge.CreateExternalTexture(shared);
                Check.Equal(shared.View, external.GetNativeTexturePtr(), "external texture over the view");
                // A copy still waiting for the render thread is released too.
                Check.True(Texbridge.QueueCopy(shared, TestHost.CreateUnityTexture(8, 8, Bgra)) != IntPtr.Zero, "queued");
                long opened = TestHost.LiveObjects();

                foreach (var change in new[] { PlayModeStateChange.ExitingEditMode, PlayModeStateChange.EnteredPlayMode,
                                               PlayModeStateChange.EnteredEditMode })
                {
                    EditorApplication.StubRaisePlayModeStateChanged(change);
                    Check.True(!external.StubDestroyed, change + " keeps the texture");
                    Check.Equal(opened, TestHost.LiveObjects(), change + " keeps the plugin's cache");
                }

                EditorApplication.StubRaisePlayModeStateChanged(PlayModeStateChange.ExitingPlayMode);
                Check.True(external.StubDestroyed, "external texture destroyed");
                // The cache's view and opened texture are gone, with the queued copy that held the latter: only
                // the host's shared texture and Unity's texture stay.
                Check.Equal(before + 2, TestHost.LiveObjects(), "live objects after the end of play mode");

                // The next session opens the handle afresh.
                TexbridgeTexture again;
                Check.True(Texbridge.TryOpen(shared.SharedHandle, out again), "opened again after play mode");
            }));
        }
    }
}
