using System;
using System.IO;
using System.Runtime.InteropServices;
using Orvex;

namespace Orvex.Tests
{
    // The Unity host simulator's C API (unity_host/texbridge_testhost.h): its software Direct3D 11 devices stand
    // in for Unity's device and for a second device that produces shared textures.
    static class TestHost
    {
        const string Library = "texbridge_testhost";

        [DllImport(Library, EntryPoint = "TestHost_Start")] public static extern int Start(int renderer, int offerLog, int withDevice1);
        [DllImport(Library, EntryPoint = "TestHost_Stop")] public static extern void Stop();
        [DllImport(Library, EntryPoint = "TestHost_LoadPlugin")] public static extern int LoadPlugin(string path);
        [DllImport(Library, EntryPoint = "TestHost_CreateSharedTextureOnSecondDevice")]
        public static extern IntPtr CreateSharedTextureOnSecondDevice(int width, int height, int format, byte[] bytes,
                                                                      int byteCount, int ntHandle);
        [DllImport(Library, EntryPoint = "TestHost_CreateUnityTexture")] public static extern IntPtr CreateUnityTexture(int width, int height, int format);
        [DllImport(Library, EntryPoint = "TestHost_ReadTexture")] public static extern int ReadTexture(IntPtr textureOrView, byte[] output, int capacity);
        [DllImport(Library, EntryPoint = "TestHost_WriteSharedTexture")] public static extern int WriteSharedTexture(IntPtr handle, byte[] bytes, int byteCount);
        [DllImport(Library, EntryPoint = "TestHost_LiveObjects")] public static extern long LiveObjects();
        [DllImport(Library, EntryPoint = "TestHost_StartRenderThread")] public static extern void StartRenderThread();
        [DllImport(Library, EntryPoint = "TestHost_IssuePluginEventAndData")]
        public static extern int IssuePluginEventAndData(IntPtr callback, int eventId, IntPtr data);
        [DllImport(Library, EntryPoint = "TestHost_FlushRenderThread")] public static extern void FlushRenderThread();
        [DllImport(Library, EntryPoint = "TestHost_UnityDeviceCopies")] public static extern long UnityDeviceCopies(int onRenderThread);

        // Runs `body` with the plugin loaded into a host with `renderer`; afterwards the plugin's proxy is
        // destroyed and the host stopped, and nothing of either device may still be alive.
        public static void Run(int renderer, Action body)
        {
            var plugin = Path.Combine(TestEnvironment.BinDir, "libTexbridge.so");
            if (!File.Exists(Path.Combine(TestEnvironment.BinDir, "lib" + Library + ".so")))
                throw new SkipException("lib" + Library + ".so is not built");
            Start(renderer, 1, 1);
            try
            {
                Check.Equal(1, LoadPlugin(plugin), "plugin loaded into the host");
                body();
            }
            finally
            {
                Texbridge.Destroy();
                Stop();
            }
            Check.Equal(0L, LiveObjects(), "live Direct3D objects after destroy and stop");
        }

        public static byte[] Read(IntPtr textureOrView, int size)
        {
            var bytes = new byte[size];
            Check.Equal(size, ReadTexture(textureOrView, bytes, size), "texture byte size");
            return bytes;
        }
    }
}
