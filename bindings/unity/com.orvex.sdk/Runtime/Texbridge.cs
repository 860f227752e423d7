using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using AOT;
using Orvex.Interop;
#if UNITY_5_3_OR_NEWER
using UnityEngine;
using UnityEngine.Rendering;
#endif
#if UNITY_EDITOR
using UnityEditor;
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
    /// into textures that Unity owns. Opening and creating run on the calling thread; copies from the game's
    /// threads run on Unity's render thread (<see cref="QueueCopy(IntPtr, IntPtr, IntPtr)"/>, and in Unity
    /// CopyTo). Init, Destroy, RemoveHandle and ReleaseAll must not overlap another call. The first call
    /// builds the plugin's proxy on Unity's device when Init was not called.
    /// </summary>
    public static class Texbridge
    {
        /// <summary>The event id of a queued copy; the event's data is the copy's ticket.</summary>
        public const int CopyEventId = TexbridgeNative.CopyEvent;

        // Set by the first call into the plugin, so that releasing at the end of play mode never loads a
        // plugin the game does not use.
        static volatile bool used;
        static IntPtr renderEventAndData;

        static void Use() { used = true; }

        /// <summary>Builds the plugin's proxy on <paramref name="device"/> (an ID3D11Device), or on
        /// Unity's device when it is zero. Views handed out before are invalid afterwards.</summary>
        public static void Init(IntPtr device = default(IntPtr)) { Use(); TexbridgeNative.Init(device); }

        /// <summary>Drops the proxy, every texture it holds and every queued copy not yet run.</summary>
        public static void Destroy() { Use(); TexbridgeNative.Destroy(); }

        /// <summary>For CommandBuffer.IssuePluginEvent; the plugin does no work in this event.</summary>
        public static IntPtr RenderEventFunc { get { Use(); return TexbridgeNative.GetRenderEventFunc(); } }

        /// <summary>For CommandBuffer.IssuePluginEventAndData with <see cref="CopyEventId"/> and a ticket of
        /// <see cref="QueueCopy(IntPtr, IntPtr, IntPtr)"/>: runs that copy on Unity's render thread.</summary>
        public static IntPtr RenderEventAndDataFunc
        {
            get
            {
                Use();
                if (renderEventAndData == IntPtr.Zero) renderEventAndData = TexbridgeNative.GetRenderEventAndDataFunc();
                return renderEventAndData;
            }
        }

        /// <summary>Makes a texture that other devices can open through its shared handle.</summary>
        public static bool TryCreateShared(int width, int height, int dxgiFormat, out TexbridgeTexture texture)
        {
            Use();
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
            Use();
            int width = 0, height = 0, format = 0;
            IntPtr view = TexbridgeNative.SetSharedHandle(sharedHandle, ref width, ref height, ref format);
            texture = new TexbridgeTexture
            {
                SharedHandle = sharedHandle, View = view, Width = width, Height = height, Format = format,
            };
            return view != IntPtr.Zero;
        }

        /// <summary>Forgets a handle and releases its texture and view; false when it was not open.</summary>
        public static bool RemoveHandle(IntPtr sharedHandle) { Use(); return TexbridgeNative.RemoveUnusedHandle(sharedHandle); }

        /// <summary>Copies <paramref name="source"/> (a view or a texture) into <paramref name="destination"/>
        /// (a texture of Unity's device) at once, on the immediate context. Only for code that runs on Unity's
        /// render thread (inside a native render event of its own): Unity renders on that context from its
        /// render thread, so from the game's threads use CopyTo or <see cref="QueueCopy(IntPtr, IntPtr, IntPtr)"/>.
        /// Sizes and formats must match.</summary>
        public static bool Copy(IntPtr sharedHandle, IntPtr source, IntPtr destination)
        {
            Use();
            return TexbridgeNative.UpdateTexture(sharedHandle, source, destination);
        }

        public static bool Copy(TexbridgeTexture source, IntPtr destination)
        {
            return Copy(source.SharedHandle, source.View, destination);
        }

        /// <summary>
        /// Queues the copy of <paramref name="source"/> (a view or a texture) into <paramref name="destination"/>
        /// for Unity's render thread and returns its ticket, or zero when the plugin refused it (logged). Issue it
        /// once: CommandBuffer.IssuePluginEventAndData(<see cref="RenderEventAndDataFunc"/>,
        /// <see cref="CopyEventId"/>, ticket). The plugin holds both textures until the copy has run, so the
        /// handle may be removed meanwhile. Any thread.
        /// </summary>
        public static IntPtr QueueCopy(IntPtr sharedHandle, IntPtr source, IntPtr destination)
        {
            Use();
            return TexbridgeNative.QueueUpdateTexture(sharedHandle, source, destination);
        }

        public static IntPtr QueueCopy(TexbridgeTexture source, IntPtr destination)
        {
            return QueueCopy(source.SharedHandle, source.View, destination);
        }

        /// <summary>
        /// Releases what the bridge holds: the textures made by CreateExternalTexture (destroyed), then the
        /// plugin's proxy with its cache of opened handles and its queued copies. Views and textures handed out
        /// before are invalid afterwards; the next call builds a new proxy. In the editor this runs when play
        /// mode ends. Does nothing native when the plugin was never called. Unity's main thread.
        /// </summary>
        public static void ReleaseAll()
        {
#if UNITY_5_3_OR_NEWER
            // Unity's textures over the plugin's views go first, while the views still exist.
            var textures = externalTextures.ToArray();
            externalTextures.Clear();
            foreach (var texture in textures)
            {
                if (texture != null) UnityEngine.Object.DestroyImmediate(texture);
            }
#endif
            if (!used) return;
            TexbridgeNative.Destroy();
            used = false;
        }

        static readonly object rawStringLock = new object();
        static readonly TexbridgeNative.RawStringCallback rawStringCallback = OnRawString;
        static byte[] rawStringBytes; // guarded by rawStringLock
        static int rawStringCode;     // guarded by rawStringLock

        /// <summary>The plugin's string self-test: the bytes it hands over for <paramref name="mode"/>
        /// (0: 19 ASCII bytes, 1: the same and 8 GBK bytes), or null when it calls back nothing.</summary>
        public static byte[] TestRawString(int mode, out int code)
        {
            Use();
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
        // The textures CreateExternalTexture made, destroyed by ReleaseAll. Unity's main thread.
        static readonly List<Texture2D> externalTextures = new List<Texture2D>();
        // Reused by CopyTo; Graphics.ExecuteCommandBuffer takes a copy of its commands. Unity's main thread.
        static CommandBuffer copyCommands;

        /// <summary>A Unity texture over the plugin's view; keep the handle open while it is used. ReleaseAll
        /// (in the editor: the end of play mode) destroys it.</summary>
        public static Texture2D CreateExternalTexture(TexbridgeTexture texture, bool linear = false)
        {
            if (texture.View == IntPtr.Zero) throw new ArgumentException("the texture has no view", "texture");
            var external = Texture2D.CreateExternalTexture(texture.Width, texture.Height, UnityFormat(texture.Format),
                                                           false, linear, texture.View);
            // Textures the game destroyed itself compare equal to null.
            externalTextures.RemoveAll(t => t == null);
            externalTextures.Add(external);
            return external;
        }

        /// <summary>Copies the bridge's texture into <paramref name="destination"/> on Unity's render thread, in
        /// Unity's render order (a command buffer executed now). False when the plugin refused the copy
        /// (logged). Unity's main thread.</summary>
        public static bool CopyTo(TexbridgeTexture source, Texture destination)
        {
            if (destination == null) throw new ArgumentNullException("destination");
            return CopyTo(source, destination.GetNativeTexturePtr());
        }

        /// <summary>CopyTo with the destination's native texture pointer, for callers that keep it (asking a
        /// texture for it waits for the render thread).</summary>
        public static bool CopyTo(TexbridgeTexture source, IntPtr destination)
        {
            IntPtr ticket = QueueCopy(source, destination);
            if (ticket == IntPtr.Zero) return false;
            if (copyCommands == null) copyCommands = new CommandBuffer { name = "Texbridge copy" };
            copyCommands.Clear();
            copyCommands.IssuePluginEventAndData(RenderEventAndDataFunc, CopyEventId, ticket);
            Graphics.ExecuteCommandBuffer(copyCommands);
            return true;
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

#if UNITY_EDITOR
        // The editor keeps the plugin loaded from one play session to the next: what a session opened is
        // released when it ends. Removing first keeps one handler when the domain is not reloaded.
        [InitializeOnLoadMethod]
        static void ReleaseWhenPlayModeEnds()
        {
            EditorApplication.playModeStateChanged -= OnPlayModeStateChanged;
            EditorApplication.playModeStateChanged += OnPlayModeStateChanged;
        }

        static void OnPlayModeStateChanged(PlayModeStateChange change)
        {
            if (change == PlayModeStateChange.ExitingPlayMode) ReleaseAll();
        }
#endif
    }
}
