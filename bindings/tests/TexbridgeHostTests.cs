using System;
using System.Linq;
using Orvex;

namespace Orvex.Tests
{
    // Texbridge driven through the C# API inside the Unity host simulator (TestHost).
    static class TexbridgeHostTests
    {
        const int Bgra = 87, Rgba = 28; // DXGI_FORMAT codes
        const int RendererD3D11 = 2, RendererNull = 4;

        static byte[] Pattern(int count, int seed)
        {
            return Enumerable.Range(0, count).Select(i => (byte)(i * 7 + seed)).ToArray();
        }

        public static void Register()
        {
            TestRunner.Add("texbridge", "OpenCopyAndRemoveSharedHandles", () => TestHost.Run(RendererD3D11, () =>
            {
                foreach (int ntHandle in new[] { 0, 1 })
                {
                    string kind = ntHandle == 1 ? "NT handle" : "legacy handle";
                    var pixels = Pattern(64 * 32 * 4, ntHandle);
                    IntPtr handle = TestHost.CreateSharedTextureOnSecondDevice(64, 32, Bgra, pixels, pixels.Length, ntHandle);
                    Check.True(handle != IntPtr.Zero, kind + ": made on the second device");

                    TexbridgeTexture texture;
                    Check.True(Texbridge.TryOpen(handle, out texture), kind + ": opened");
                    Check.Equal(64, texture.Width, kind + ": width");
                    Check.Equal(32, texture.Height, kind + ": height");
                    Check.Equal(Bgra, texture.Format, kind + ": format");
                    Check.Bytes(pixels, TestHost.Read(texture.View, pixels.Length), kind + ": bytes behind the view");

                    TexbridgeTexture again;
                    Check.True(Texbridge.TryOpen(handle, out again) && again.View == texture.View, kind + ": the cached view again");

                    IntPtr unityTexture = TestHost.CreateUnityTexture(64, 32, Bgra);
                    Check.True(Texbridge.Copy(texture, unityTexture), kind + ": copy issued");
                    Check.Bytes(pixels, TestHost.Read(unityTexture, pixels.Length), kind + ": bytes copied into Unity's texture");

                    Check.True(Texbridge.RemoveHandle(handle), kind + ": removed");
                    Check.True(!Texbridge.RemoveHandle(handle), kind + ": removed only once");
                }
                Check.True(!Texbridge.Copy(IntPtr.Zero, IntPtr.Zero, TestHost.CreateUnityTexture(4, 4, Bgra)), "copy without a source");
            }));

            TestRunner.Add("texbridge", "CreateSharedHandsOutAnOpenableHandle", () => TestHost.Run(RendererD3D11, () =>
            {
                TexbridgeTexture created;
                Check.True(Texbridge.TryCreateShared(16, 8, Rgba, out created), "created");
                Check.True(created.SharedHandle != IntPtr.Zero, "handle handed out");
                var pixels = Pattern(16 * 8 * 4, 3);
                Check.Equal(1, TestHost.WriteSharedTexture(created.SharedHandle, pixels, pixels.Length), "written on the second device");
                Check.Bytes(pixels, TestHost.Read(created.View, pixels.Length), "bytes behind the created view");

                TexbridgeTexture opened;
                Check.True(Texbridge.TryOpen(created.SharedHandle, out opened), "opened through its handle");
                Check.Equal(created.View, opened.View, "the created entry is found");
                Check.Equal(16, opened.Width, "width of the created texture");

                TexbridgeTexture failed;
                Check.True(!Texbridge.TryCreateShared(0, 0, Rgba, out failed), "a zero size is refused");
                Check.Equal(IntPtr.Zero, failed.SharedHandle, "no handle after a failure");
            }));

            TestRunner.Add("texbridge", "WithoutDirect3D11EveryCallIsEmpty", () => TestHost.Run(RendererNull, () =>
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
