using System;
using System.Runtime.InteropServices;
using AOT;
using Orvex.Interop;
#if UNITY_5_3_OR_NEWER
using UnityEngine;
#endif

namespace Orvex
{
    /// <summary>One texture of the bridge: its shared handle and the plugin's view on Unity's device.</summary>
    public struct TexbridgeTexture
    {
        public IntPtr SharedHandle;
        /// <summary>ID3D11ShaderResourceView, borrowed from the plugin: valid until the handle is removed,
        /// <see cref="Texbridge.Destroy"/> or a later <see cref="Texbridge.Init"/>.</summary>
        public IntPtr View;
        public int Width;
        public int Height;
        /// <summary>A DXGI_FORMAT code.</summary>
        public int Format;
    }

    /// <summary>
    /// The Texbridge rendering plugin: opens Direct3D 11 shared textures on Unity's device and copies them
    /// into textures that Unity owns. Every call runs on the calling thread; Init, Destroy and
    /// RemoveHandle must not overlap another call. The first call builds the plugin's proxy on Unity's
    /// device when Init was not called.
    /// </summary>
    public static class Texbridge
    {
        /// <summary>Builds the plugin's proxy on <paramref name="device"/> (an ID3D11Device), or on
        /// Unity's device when it is zero. Views handed out before are invalid afterwards.</summary>
        public static void Init(IntPtr device = default(IntPtr)) { TexbridgeNative.Init(device); }

        /// <summary>Drops the proxy and every texture it holds.</summary>
        public static void Destroy() { TexbridgeNative.Destroy(); }

        /// <summary>For CommandBuffer.IssuePluginEvent; the plugin does no work on the render thread.</summary>
        public static IntPtr RenderEventFunc { get { return TexbridgeNative.GetRenderEventFunc(); } }

        /// <summary>Makes a texture that other devices can open through its shared handle.</summary>
        public static bool TryCreateShared(int width, int height, int dxgiFormat, out TexbridgeTexture texture)
        {
            IntPtr handle;
            IntPtr view = TexbridgeNative.CreateSharedTexture(out handle, width, height, dxgiFormat);
            texture = new TexbridgeTexture
            {
                SharedHandle = handle, View = view, Width = width, Height = height, Format = dxgiFormat,
            };
            return view != IntPtr.Zero;
        }

        /// <summary>Opens a shared handle made elsewhere (another device or process), or finds it open.</summary>
        public static bool TryOpen(IntPtr sharedHandle, out TexbridgeTexture texture)
        {
            int width = 0, height = 0, format = 0;
            IntPtr view = TexbridgeNative.SetSharedHandle(sharedHandle, ref width, ref height, ref format);
            texture = new TexbridgeTexture
            {
                SharedHandle = sharedHandle, View = view, Width = width, Height = height, Format = format,
            };
            return view != IntPtr.Zero;
        }

        /// <summary>Forgets a handle and releases its texture and view; false when it was not open.</summary>
        public static bool RemoveHandle(IntPtr sharedHandle) { return TexbridgeNative.RemoveUnusedHandle(sharedHandle); }

        /// <summary>Copies <paramref name="source"/> (a view or a texture) into <paramref name="destination"/>
        /// (a texture of Unity's device) on the immediate context. Sizes and formats must match.</summary>
        public static bool Copy(IntPtr sharedHandle, IntPtr source, IntPtr destination)
        {
            return TexbridgeNative.UpdateTexture(sharedHandle, source, destination);
        }

        public static bool Copy(TexbridgeTexture source, IntPtr destination)
        {
            return Copy(source.SharedHandle, source.View, destination);
        }

        static readonly object rawStringLock = new object();
        static readonly TexbridgeNative.RawStringCallback rawStringCallback = OnRawString;
        static byte[] rawStringBytes; // guarded by rawStringLock
        static int rawStringCode;     // guarded by rawStringLock

        /// <summary>The plugin's string self-test: the bytes it hands over for <paramref name="mode"/>
        /// (0: 19 ASCII bytes, 1: the same and 8 GBK bytes), or null when it calls back nothing.</summary>
        public static byte[] TestRawString(int mode, out int code)
        {
            lock (rawStringLock)
            {
                rawStringBytes = null;
                rawStringCode = 0;
                // The plugin waits for its second thread, so the callback has run when this returns.
                TexbridgeNative.TestRawString(mode, rawStringCallback);
                code = rawStringCode;
                var bytes = rawStringBytes;
                rawStringBytes = null;
                return bytes;
            }
        }

        // Runs on the plugin's second thread while TestRawString holds the lock on the calling thread.
        [MonoPInvokeCallback(typeof(TexbridgeNative.RawStringCallback))]
        static void OnRawString(int code, IntPtr data, int length)
        {
            try
            {
                var bytes = new byte[Math.Max(length, 0)];
                if (bytes.Length > 0) Marshal.Copy(data, bytes, 0, bytes.Length);
                rawStringCode = code;
                rawStringBytes = bytes;
            }
            catch (Exception)
            {
                // Nothing may escape into native code.
            }
        }

#if UNITY_5_3_OR_NEWER
        /// <summary>A Unity texture over the plugin's view; keep the handle open while it is used.</summary>
        public static Texture2D CreateExternalTexture(TexbridgeTexture texture, bool linear = false)
        {
            if (texture.View == IntPtr.Zero) throw new ArgumentException("the texture has no view", "texture");
            return Texture2D.CreateExternalTexture(texture.Width, texture.Height, UnityFormat(texture.Format),
                                                   false, linear, texture.View);
        }

        /// <summary>Copies the bridge's texture into <paramref name="destination"/>.</summary>
        public static bool CopyTo(TexbridgeTexture source, Texture destination)
        {
            return Copy(source, destination.GetNativeTexturePtr());
        }

        // The DXGI formats a shared texture usually has; the view itself decides how it is sampled.
        static TextureFormat UnityFormat(int dxgiFormat)
        {
            switch (dxgiFormat)
            {
                case 28: // R8G8B8A8_UNORM
                case 29: // R8G8B8A8_UNORM_SRGB
                    return TextureFormat.RGBA32;
                case 87: // B8G8R8A8_UNORM
                case 91: // B8G8R8A8_UNORM_SRGB
                    return TextureFormat.BGRA32;
                case 10: // R16G16B16A16_FLOAT
                    return TextureFormat.RGBAHalf;
                case 2: // R32G32B32A32_FLOAT
                    return TextureFormat.RGBAFloat;
                default:
                    throw new NotSupportedException("DXGI format " + dxgiFormat + " has no Unity texture format here");
            }
        }
#endif
    }
}
