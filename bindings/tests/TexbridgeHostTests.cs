using System;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Orvex;

namespace Orvex.Tests
{
    // Texbridge driven through the C# API inside the Unity host simulator, whose software Direct3D 11
    // devices stand in for Unity's device and for a second device that produces shared textures.
    static class TexbridgeHostTests
    {
        const string HostLibrary = "texbridge_testhost";
        const int Bgra = 87, Rgba = 28; // DXGI_FORMAT codes
        const int RendererD3D11 = 2, RendererNull = 4;

        [DllImport(HostLibrary)] static extern int TestHost_Start(int renderer, int offerLog, int withDevice1);
        [DllImport(HostLibrary)] static extern void TestHost_Stop();
        [DllImport(HostLibrary)] static extern int TestHost_LoadPlugin(string path);
        [DllImport(HostLibrary)]
        static extern IntPtr TestHost_CreateSharedTextureOnSecondDevice(int width, int height, int format, byte[] bytes,
                                                                         int byteCount, int ntHandle);
        [DllImport(HostLibrary)] static extern IntPtr TestHost_CreateUnityTexture(int width, int height, int format);
        [DllImport(HostLibrary)] static extern int TestHost_ReadTexture(IntPtr textureOrView, byte[] output, int capacity);
        [DllImport(HostLibrary)] static extern int TestHost_WriteSharedTexture(IntPtr handle, byte[] bytes, int byteCount);
        [DllImport(HostLibrary)] static extern long TestHost_LiveObjects();

        // Runs `body` with the plugin loaded into a host with `renderer`; afterwards the plugin's proxy is
        // destroyed and the host stopped, and nothing of either device may still be alive.
        static void WithHost(int renderer, Action body)
        {
            var plugin = Path.Combine(TestEnvironment.BinDir, "libTexbridge.so");
            if (!File.Exists(Path.Combine(TestEnvironment.BinDir, "lib" + HostLibrary + ".so")))
                throw new SkipException("lib" + HostLibrary + ".so is not built");
            TestHost_Start(renderer, 1, 1);
            try
            {
                Check.Equal(1, TestHost_LoadPlugin(plugin), "plugin loaded into the host");
                body();
            }
            finally
            {
                Texbridge.Destroy();
                TestHost_Stop();
            }
            Check.Equal(0L, TestHost_LiveObjects(), "live Direct3D objects after destroy and stop");
        }

        static byte[] Pattern(int count, int seed)
        {
            return Enumerable.Range(0, count).Select(i => (byte)(i * 7 + seed)).ToArray();
        }

        static byte[] Read(IntPtr textureOrView, int size)
        {
            var bytes = new byte[size];
            Check.Equal(size, TestHost_ReadTexture(textureOrView, bytes, size), "texture byte size");
            return bytes;
        }

        public static void Register()
        {
            TestRunner.Add("texbridge", "OpenCopyAndRemoveSharedHandles", () => WithHost(RendererD3D11, () =>
            {
                foreach (int ntHandle in new[] { 0, 1 })
                {
                    string kind = ntHandle == 1 ? "NT handle" : "legacy handle";
                    var pixels = Pattern(64 * 32 * 4, ntHandle);
                    IntPtr handle = TestHost_CreateSharedTextureOnSecondDevice(64, 32, Bgra, pixels, pixels.Length, ntHandle);
                    Check.True(handle != IntPtr.Zero, kind + ": made on the second device");

                    TexbridgeTexture texture;
                    Check.True(Texbridge.TryOpen(handle, out texture), kind + ": opened");
                    Check.Equal(64, texture.Width, kind + ": width");
                    Check.Equal(32, texture.Height, kind + ": height");
                    Check.Equal(Bgra, texture.Format, kind + ": format");
                    Check.Bytes(pixels, Read(texture.View, pixels.Length), kind + ": bytes behind the view");

                    TexbridgeTexture again;
                    Check.True(Texbridge.TryOpen(handle, out again) && again.View == texture.View, kind + ": the cached view again");

                    IntPtr unityTexture = TestHost_CreateUnityTexture(64, 32, Bgra);
                    Check.True(Texbridge.Copy(texture, unityTexture), kind + ": copy issued");
                    Check.Bytes(pixels, Read(unityTexture, pixels.Length), kind + ": bytes copied into Unity's texture");

                    Check.True(Texbridge.RemoveHandle(handle), kind + ": removed");
                    Check.True(!Texbridge.RemoveHandle(handle), kind + ": removed only once");
                }
                Check.True(!Texbridge.Copy(IntPtr.Zero, IntPtr.Zero, TestHost_CreateUnityTexture(4, 4, Bgra)), "copy without a source");
            }));

            TestRunner.Add("texbridge", "CreateSharedHandsOutAnOpenableHandle", () => WithHost(RendererD3D11, () =>
            {
                TexbridgeTexture created;
                Check.True(Texbridge.TryCreateShared(16, 8, Rgba, out created), "created");
                Check.True(created.SharedHandle != IntPtr.Zero, "handle handed out");
                var pixels = Pattern(16 * 8 * 4, 3);
                Check.Equal(1, TestHost_WriteSharedTexture(created.SharedHandle, pixels, pixels.Length), "written on the second device");
                Check.Bytes(pixels, Read(created.View, pixels.Length), "bytes behind the created view");

                TexbridgeTexture opened;
                Check.True(Texbridge.TryOpen(created.SharedHandle, out opened), "opened through its handle");
                Check.Equal(created.View, opened.View, "the created entry is found");
                Check.Equal(16, opened.Width, "width of the created texture");

                TexbridgeTexture failed;
                Check.True(!Texbridge.TryCreateShared(0, 0, Rgba, out failed), "a zero size is refused");
                Check.Equal(IntPtr.Zero, failed.SharedHandle, "no handle after a failure");
            }));

            TestRunner.Add("texbridge", "WithoutDirect3D11EveryCallIsEmpty", () => WithHost(RendererNull, () =>
            {
                Texbridge.Init();
                TexbridgeTexture texture;
                Check.True(!Texbridge.TryOpen(new IntPtr(0x1234), out texture), "open refused");
                Check.Equal(0, texture.Width, "no size written");
                Check.True(!Texbridge.TryCreateShared(16, 16, Rgba, out texture), "create refused");
                Check.Equal(IntPtr.Zero, texture.SharedHandle, "no handle");
                Check.True(!Texbridge.RemoveHandle(new IntPtr(0x1234)), "remove refused");
                Check.True(Texbridge.RenderEventFunc != IntPtr.Zero, "render event function");
            }));
        }
    }
}
