using System;
using System.Runtime.InteropServices;
using Orvex.Interop;

namespace Orvex.Tests
{
    // The records as the native header lays them out (64-bit, natural alignment).
    static class LayoutTests
    {
        sealed class Layout
        {
            public Type Type;
            public int Size;
            public string[] Fields;
            public int[] Offsets;
        }

        static readonly Layout[] Layouts =
        {
            new Layout { Type = typeof(OrvexStr), Size = 16, Fields = new[] { "data", "len" }, Offsets = new[] { 0, 8 } },
            new Layout { Type = typeof(KvPair), Size = 32, Fields = new[] { "key", "value" }, Offsets = new[] { 0, 16 } },
            new Layout { Type = typeof(Header), Size = 16, Fields = new[] { "key", "value" }, Offsets = new[] { 0, 8 } },
            new Layout
            {
                Type = typeof(OrvexRequest), Size = 48,
                Fields = new[] { "url", "method", "headers", "headerCount", "body", "reserved" },
                Offsets = new[] { 0, 8, 16, 24, 32, 40 },
            },
            new Layout
            {
                Type = typeof(OrvexResponse), Size = 56,
                Fields = new[] { "errorCode", "statusCode", "errorMessage", "headers", "headerCount", "body" },
                Offsets = new[] { 0, 4, 8, 24, 32, 40 },
            },
            new Layout { Type = typeof(OrvexLogRecord), Size = 16, Fields = new[] { "category", "log" }, Offsets = new[] { 0, 8 } },
            new Layout
            {
                Type = typeof(OrvexFetchOptions), Size = 48,
                Fields = new[] { "size", "flags", "timeoutMs", "connectTimeoutMs", "maxBodyBytes", "onProgress", "progressContext", "downloadPath" },
                Offsets = new[] { 0, 4, 8, 12, 16, 24, 32, 40 },
            },
        };

        public static void Register()
        {
            TestRunner.Add("layout", "RecordsMatchTheNativeLayout", () =>
            {
                Check.Equal(8, IntPtr.Size, "pointer size (the records are laid out for 64-bit)");
                foreach (var layout in Layouts)
                {
                    string name = layout.Type.Name;
                    Check.Equal(layout.Size, Marshal.SizeOf(layout.Type), "Marshal.SizeOf(" + name + ")");
                    Check.Equal(layout.Fields.Length, layout.Type.GetFields().Length, name + " field count");
                    for (int i = 0; i < layout.Fields.Length; i++)
                        Check.Equal(layout.Offsets[i], (int)Marshal.OffsetOf(layout.Type, layout.Fields[i]),
                                    name + "." + layout.Fields[i] + " offset");
                }
            });

            TestRunner.Add("layout", "UnsafeSizesMatchMarshalledSizes", () =>
            {
                // The wrappers index native arrays with sizeof; it must agree with the marshaller.
                unsafe
                {
                    Check.Equal(16, sizeof(Header), "sizeof(Header)");
                    Check.Equal(32, sizeof(KvPair), "sizeof(KvPair)");
                    Check.Equal(56, sizeof(OrvexResponse), "sizeof(OrvexResponse)");
                    // The options' size field is filled from the marshaller; the library reads that many bytes.
                    Check.Equal(48, sizeof(OrvexFetchOptions), "sizeof(OrvexFetchOptions)");
                }
            });
        }
    }
}
