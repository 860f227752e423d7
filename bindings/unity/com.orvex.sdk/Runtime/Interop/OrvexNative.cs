// Raw P/Invoke surface of the OrvexSDK native library.
//
// Every record here must match OrvexSDK/include/orvex_sdk.h byte for byte
// (64-bit, natural alignment); the offsets are spelled out instead of left to
// the marshaller so a field added on one side cannot shift the others
// silently. Fields keep the C names so the two files read side by side.
//
// Texts going in are NUL-terminated UTF-8 byte arrays (see Utf8): arrays of
// bytes are pinned, not copied, by every runtime Unity ships, and UTF-8 is
// what the library expects regardless of the runtime's idea of "ANSI" (but
// for SetConfigDir, whose UTF-8 form is OrvexSetConfigDirUtf8).
//
// The library is named "OrvexSDK": Windows loads OrvexSDK.dll; on Linux and
// macOS the runtime also tries the "lib" prefix and the platform suffix, so
// libOrvexSDK.so / libOrvexSDK.dylib are found without a dllmap.
using System;
using System.Runtime.InteropServices;

namespace Orvex.Interop
{
    /// <summary>A length-counted text handed out by the library (16 bytes).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 16)]
    public struct OrvexStr
    {
        /// <summary>malloc'd, <c>len</c> bytes plus one NUL; null only when empty.</summary>
        [FieldOffset(0)] public IntPtr data;
        [FieldOffset(8)] public uint len;
    }

    /// <summary>One response header handed out by the library (32 bytes).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct KvPair
    {
        [FieldOffset(0)] public OrvexStr key;
        [FieldOffset(16)] public OrvexStr value;
    }

    /// <summary>One caller-owned header: two NUL-terminated texts (16 bytes).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 16)]
    public struct Header
    {
        [FieldOffset(0)] public IntPtr key;
        [FieldOffset(8)] public IntPtr value;
    }

    /// <summary>One HTTP request, caller-owned (48 bytes).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 48)]
    public struct OrvexRequest
    {
        [FieldOffset(0)] public IntPtr url;
        [FieldOffset(8)] public IntPtr method;
        /// <summary>First of <c>headerCount</c> <see cref="Header"/> entries; may be null when there are none.</summary>
        [FieldOffset(16)] public IntPtr headers;
        [FieldOffset(24)] public uint headerCount;
        /// <summary>NUL-terminated body text or null; sent only with POST.</summary>
        [FieldOffset(32)] public IntPtr body;
        [FieldOffset(40)] public uint reserved;
    }

    /// <summary>The result of one request (56 bytes); given back once to OrvexDeleteResponse.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 56)]
    public struct OrvexResponse
    {
        [FieldOffset(0)] public int errorCode;
        [FieldOffset(4)] public int statusCode;
        [FieldOffset(8)] public OrvexStr errorMessage;
        /// <summary>malloc'd array of <c>headerCount</c> <see cref="KvPair"/> entries.</summary>
        [FieldOffset(24)] public IntPtr headers;
        [FieldOffset(32)] public uint headerCount;
        [FieldOffset(40)] public OrvexStr body;
    }

    /// <summary>
    /// How one started fetch runs (48 bytes); <c>size</c> is the record's size as this side knows it, so the
    /// library can grow the record without breaking older callers.
    /// </summary>
    [StructLayout(LayoutKind.Explicit, Size = 48)]
    public struct OrvexFetchOptions
    {
        [FieldOffset(0)] public uint size;
        /// <summary><see cref="OrvexNative.FetchResume"/> or 0.</summary>
        [FieldOffset(4)] public uint flags;
        /// <summary>The whole request, in milliseconds; 0 = none.</summary>
        [FieldOffset(8)] public uint timeoutMs;
        /// <summary>0 = the network stack's own.</summary>
        [FieldOffset(12)] public uint connectTimeoutMs;
        /// <summary>0 = no limit.</summary>
        [FieldOffset(16)] public ulong maxBodyBytes;
        /// <summary>An <see cref="OrvexNative.FetchProgressCallback"/> or zero.</summary>
        [FieldOffset(24)] public IntPtr onProgress;
        [FieldOffset(32)] public IntPtr progressContext;
        /// <summary>NUL-terminated UTF-8 path or zero (the body then stays in memory).</summary>
        [FieldOffset(40)] public IntPtr downloadPath;
    }

    /// <summary>One categorised record for the reporter's log recorder (16 bytes).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 16)]
    public struct OrvexLogRecord
    {
        [FieldOffset(0)] public IntPtr category;
        [FieldOffset(8)] public IntPtr log;
    }

    public static class OrvexNative
    {
        public const string Library = "OrvexSDK";

        // The WebSocket callbacks run on the library's network callback thread.
        /// <summary>OrvexFetchOptions.flags: with a download path, continue a partial file.</summary>
        public const uint FetchResume = 1;

        // Error codes of the fetch exports, beside the network stack's own (positive) codes.
        public const int ErrorBodyTooLarge = -2;
        public const int ErrorOutOfMemory = -3;
        public const int ErrorCanceled = -5;
        public const int ErrorTimedOut = -6;
        public const int ErrorDownloadFile = -7;
        /// <summary>The network stack's code for a connect that did not finish in time.</summary>
        public const int ErrorConnectionTimedOut = 6;

        // The fetch callbacks run on the library's network callback thread; total is -1 while the size
        // is unknown.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void FetchProgressCallback(IntPtr context, ulong id, long received, long total);

        /// <summary>Called once per started fetch; the response is the caller's, for OrvexDeleteResponse.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void FetchDoneCallback(IntPtr context, ulong id, IntPtr response);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WSOpenCallback();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WSCloseCallback();

        /// <summary>One whole message; <paramref name="data"/> is valid during the call only.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WSMessageCallback(IntPtr data, ulong length);

        /// <summary>A diagnostic or error text; valid during the call only.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WSErrorCallback(IntPtr text, ulong length);

        /// <summary>Narrow text in the system's code page (the ANSI code page on Windows).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetConfigDir(byte[] dir);

        /// <summary>SetConfigDir for UTF-8 text, whatever the system's code page.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexSetConfigDirUtf8(byte[] dir);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void InitAppInfo(byte[] appId, byte[] userId, byte[] deviceId);

        /// <summary>type 1 Info, 2 Warn, 3 Error, 4 Fatal (ends the process); others do nothing.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexWriteLog(int type, byte[] tag, byte[] message);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexWriteLogRecord(ref OrvexLogRecord record);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexDestroy();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern OrvexResponse OrvexFetchSync(ref OrvexRequest request);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexDeleteResponse(ref OrvexResponse response);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexDeleteResponse(IntPtr response);

        /// <summary>Returns at once: the fetch's id, or 0 when it did not start (onDone then never comes).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong OrvexFetchStart(ref OrvexRequest request, ref OrvexFetchOptions options,
            FetchDoneCallback onDone, IntPtr context);

        /// <summary>Any thread; onDone then comes once with <see cref="ErrorCanceled"/>. Unknown ids do nothing.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexFetchCancel(ulong id);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr OrvexCreateWSClient(byte[] url, IntPtr headers, uint headerCount,
            WSOpenCallback onOpen, WSCloseCallback onClose, WSMessageCallback onMessage,
            WSErrorCallback onError);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexWS_SendMessage(IntPtr handle, IntPtr text, ulong length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexWS_Close(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OrvexWS_Destroy(IntPtr handle);
    }
}
