// Raw P/Invoke surface of the Texbridge rendering plugin ("Texbridge":
// Texbridge.dll on Windows, libTexbridge.so elsewhere by the runtime's own
// prefix and suffix probing).
//
// HANDLE and every COM pointer cross as IntPtr. The view pointers returned
// are borrowed from the plugin's cache: the game never releases them, and
// they stay valid until removeUnusedHandle for their handle, destroy or a
// later init. The plugin's booleans are one byte.
using System;
using System.Runtime.InteropServices;

namespace Orvex.Interop
{
    public static class TexbridgeNative
    {
        public const string Library = "Texbridge";

        /// <summary>Receives the bytes of testRawString on the plugin's second thread; valid during the call only.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RawStringCallback(int code, IntPtr data, int length);

        /// <summary>Unity's rendering event function: takes the event id.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RenderEventFunc(int eventId);

        /// <summary>Unity's rendering event with data, as CommandBuffer.IssuePluginEventAndData calls it.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RenderEventAndDataFunc(int eventId, IntPtr data);

        /// <summary>The event id of a queued copy (TEXBRIDGE_EVENT_COPY); its data is the ticket.</summary>
        public const int CopyEvent = 1;

        // Called by Unity itself when it loads and unloads the plugin; declared
        // for hosts that load the plugin by hand.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UnityPluginLoad(IntPtr unityInterfaces);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UnityPluginUnload();

        /// <summary>For CommandBuffer.IssuePluginEvent; the event does nothing.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetRenderEventFunc();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void DoRenderEvent(int eventId);

        /// <summary>The render event that runs queued copies on the thread Unity calls it on.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetRenderEventAndDataFunc();

        /// <summary>Builds the texture proxy on <paramref name="device"/>, or on Unity's device when it is zero.</summary>
        [DllImport(Library, EntryPoint = "init", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Init(IntPtr device);

        [DllImport(Library, EntryPoint = "destroy", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Destroy();

        /// <summary>Returns the view of a new shared texture, or zero; <paramref name="handle"/> is zero on failure.</summary>
        [DllImport(Library, EntryPoint = "createSharedTexture", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr CreateSharedTexture(out IntPtr handle, int width, int height, int dxgiFormat);

        /// <summary>Returns the view for a shared handle, or zero; the out values are left alone on failure.</summary>
        [DllImport(Library, EntryPoint = "setSharedHandle", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr SetSharedHandle(IntPtr handle, ref int width, ref int height, ref int dxgiFormat);

        [DllImport(Library, EntryPoint = "removeUnusedHandle", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool RemoveUnusedHandle(IntPtr handle);

        /// <summary>Copies <paramref name="source"/> (a view or a texture) into <paramref name="destination"/> at once,
        /// on the calling thread; only for callers on Unity's render thread. The handle is only logged.</summary>
        [DllImport(Library, EntryPoint = "updateTexture", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool UpdateTexture(IntPtr handle, IntPtr source, IntPtr destination);

        /// <summary>Queues the copy of <paramref name="source"/> into <paramref name="destination"/> for the
        /// render event; returns its ticket (the event's data), or zero when refused (logged).</summary>
        [DllImport(Library, EntryPoint = "queueUpdateTexture", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QueueUpdateTexture(IntPtr handle, IntPtr source, IntPtr destination);

        /// <summary>Calls <paramref name="callback"/> once for mode 0 or 1 and waits for it; returns false always.</summary>
        [DllImport(Library, EntryPoint = "testRawString", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool TestRawString(int mode, RawStringCallback callback);
    }
}
