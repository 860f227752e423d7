using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Orvex;

namespace Orvex.Tests
{
    static class HttpTests
    {
        static readonly byte[] NulBody = Encoding.ASCII.GetBytes("a\0b\0\0c").Concat(Enumerable.Range(0, 256).Select(i => (byte)i)).ToArray();

        public static void Register()
        {
            TestRunner.Add("http", "BodyWithNulBytesAndHeadersArriveWhole", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var server = new LoopbackHttpServer(r => Reply.Status(200, NulBody, "X-Test: one", "X-Empty:")))
                {
                    var response = OrvexHttp.Fetch(OrvexHttpRequest.Get(server.Url("/bytes")));
                    Check.Equal(200, response.StatusCode, "status");
                    Check.Equal(0, response.ErrorCode, "error code");
                    Check.Equal(null, response.ErrorMessage, "error message");
                    Check.True(!response.Failed, "not failed");
                    Check.Bytes(NulBody, response.Body, "body");
                    Check.Equal("one", response.GetHeader("x-test"), "X-Test header");
                    Check.Equal("", response.GetHeader("X-Empty"), "empty header value");
                    Check.Equal(NulBody.Length.ToString(), response.GetHeader("Content-Length"), "Content-Length header");
                }
            });

            TestRunner.Add("http", "RequestFieldsReachTheServer", () =>
            {
                TestEnvironment.EnsureInitialized();
                ReceivedRequest seen = null;
                using (var server = new LoopbackHttpServer(r => { seen = r; return Reply.Status(200, new byte[0]); }))
                {
                    const string body = "h\u00e9llo \u4e16\u754c";
                    var request = OrvexHttpRequest.Post(server.Url("/post?q=1"), body)
                        .AddHeader("X-A", "1").AddHeader("X-B", "zwei \u00fc");
                    OrvexHttp.Fetch(request);
                    Check.Equal("POST", seen.Method, "method");
                    Check.Equal("/post?q=1", seen.Path, "path");
                    Check.Bytes(Encoding.UTF8.GetBytes(body), seen.Body, "UTF-8 body");
                    Check.Equal("1", seen.Header("X-A"), "X-A");
                    Check.Equal("zwei \u00fc", seen.Header("X-B"), "X-B");

                    foreach (var method in new[] { "GET", "PUT", "DELETE", "OPTIONS", "HEAD" })
                    {
                        var response = OrvexHttp.Fetch(new OrvexHttpRequest(method, server.Url("/m")));
                        Check.Equal(method, seen.Method, "method sent");
                        Check.Equal(200, response.StatusCode, method + " status");
                    }
                }
            });

            TestRunner.Add("http", "FailuresCarryTheStackError", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var server = new LoopbackHttpServer(r => r.Path == "/cut"
                    ? Reply.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", new byte[10], closeAfter: true)
                    : Reply.Status(404, Encoding.ASCII.GetBytes("missing"))))
                {
                    var refused = OrvexHttp.Fetch(OrvexHttpRequest.Get("http://127.0.0.1:" + ClosedPort() + "/"));
                    Check.Equal(7, refused.ErrorCode, "refused: connection-refused error code");
                    Check.Equal(0, refused.StatusCode, "refused: no status");
                    Check.True(!string.IsNullOrEmpty(refused.ErrorMessage), "refused: error message");
                    Check.Equal(0, refused.Body.Length, "refused: empty body");
                    Check.True(refused.Failed, "refused: failed");

                    var cut = OrvexHttp.Fetch(OrvexHttpRequest.Get(server.Url("/cut")));
                    Check.True(cut.ErrorCode != 0 && cut.ErrorMessage != null, "cut body: an error, got " + cut.ErrorCode);
                    Check.Equal(200, cut.StatusCode, "cut body: status of the response that started");
                    Check.True(cut.Failed, "cut body: failed");

                    var missing = OrvexHttp.Fetch(OrvexHttpRequest.Get(server.Url("/missing")));
                    Check.Equal(404, missing.StatusCode, "404 status");
                    Check.Equal(0, missing.ErrorCode, "an HTTP error status is no transport failure");
                    Check.True(!missing.Failed, "404 is a response");
                    Check.Equal("missing", missing.BodyText, "404 body");
                }
            });

            TestRunner.Add("http", "RequestsTheNativeSideWouldMisreadAreRefused", () =>
            {
                var cases = new[]
                {
                    new { What = "lower-case method", Request = new OrvexHttpRequest("get", "http://127.0.0.1/") },
                    new { What = "unknown method", Request = new OrvexHttpRequest("PATCH", "http://127.0.0.1/") },
                    new { What = "null URL", Request = new OrvexHttpRequest("GET", null) },
                    new { What = "NUL in URL", Request = new OrvexHttpRequest("GET", "http://127.0.0.1/\0x") },
                    new { What = "NUL in header", Request = OrvexHttpRequest.Get("http://127.0.0.1/").AddHeader("X", "a\0b") },
                    new { What = "null header name", Request = OrvexHttpRequest.Get("http://127.0.0.1/").AddHeader(null, "v") },
                    new { What = "NUL in body", Request = OrvexHttpRequest.Post("http://127.0.0.1/", "a\0b") },
                };
                foreach (var c in cases)
                {
                    Check.Throws<ArgumentException>(() => OrvexHttp.Fetch(c.Request), c.What);
                    Check.Throws<ArgumentException>(() => OrvexHttp.FetchAsync(c.Request), c.What + " (async, thrown at the call)");
                }
                Check.Throws<ArgumentNullException>(() => OrvexHttp.Fetch(null), "null request");
            });

            TestRunner.Add("http", "FetchAsyncLeavesTheCallerFreeAndRunsConcurrently", () =>
            {
                TestEnvironment.EnsureInitialized();
                const int count = 8;
                var release = new ManualResetEventSlim();
                var arrived = new CountdownEvent(count);
                Func<ReceivedRequest, Reply> held = r =>
                {
                    arrived.Signal();
                    release.Wait();
                    return Reply.Status(200, Encoding.ASCII.GetBytes("body" + r.Path));
                };
                // One server (origin) per request: the network stack may hold a second request to an
                // origin back until the first one's response shows whether the connection multiplexes.
                var servers = Enumerable.Range(0, count).Select(i => new LoopbackHttpServer(held)).ToArray();
                try
                {
                    var tasks = Enumerable.Range(0, count)
                        .Select(i => OrvexHttp.FetchAsync(OrvexHttpRequest.Get(servers[i].Url("/" + i))))
                        .ToArray();
                    // All requests reached their servers while every answer is held back: none of them
                    // blocked this thread or waited for another.
                    Check.True(arrived.Wait(TimeSpan.FromSeconds(30)), "all requests in flight at once");
                    Check.True(tasks.All(t => !t.IsCompleted), "no task completed before the answers");
                    Check.Equal(count, OrvexHttp.InFlight, "InFlight counts the blocked fetches");
                    release.Set();
                    Check.True(Task.WaitAll(tasks, TimeSpan.FromSeconds(30)), "tasks completed");
                    for (int i = 0; i < count; i++)
                        Check.Equal("body/" + i, tasks[i].Result.BodyText, "body of request " + i);
                    Check.Equal(0, OrvexHttp.InFlight, "InFlight after the fetches");
                }
                finally
                {
                    release.Set();
                    foreach (var server in servers) server.Dispose();
                }
            });

            TestRunner.Add("http", "ResponsesLeaveNoNativeMemoryBehind", () =>
            {
                TestEnvironment.EnsureInitialized();
                var body = new byte[100 * 1024];
                new Random(7).NextBytes(body);
                var headers = Enumerable.Range(0, 8).Select(i => "X-Header-" + i + ": value " + i).ToArray();
                using (var server = new LoopbackHttpServer(r => Reply.Status(200, body, headers)))
                {
                    var request = OrvexHttpRequest.Get(server.Url("/leak")).AddHeader("X-Request", "1");
                    Action fetch = () =>
                    {
                        var response = OrvexHttp.Fetch(request);
                        if (response.Body.Length != body.Length || response.Headers.Count < 8)
                            throw new CheckFailed("short response: " + response.Body.Length + " bytes, " + response.Headers.Count + " headers");
                    };
                    // The stack's pools, connections and the runtime's own caches reach their sizes first.
                    for (int i = 0; i < 1000; i++) fetch();
                    var rssBefore = NativeMemory.Measure().RssBytes;
                    long growth = LeakProbe.HeapGrowth(fetch, 0);
                    var rssAfter = NativeMemory.Measure().RssBytes;
                    Console.WriteLine("  native heap growth " + growth + " bytes over " + LeakProbe.Fetches +
                                      " responses, VmRSS " + rssBefore / 1024 + " KiB -> " + rssAfter / 1024 + " KiB");
                    // The response's header array alone is some hundred bytes, its texts as many again.
                    Check.True(growth < LeakProbe.Threshold, "native heap growth under " + LeakProbe.Threshold +
                               " bytes (" + LeakProbe.ThresholdPerResponse + " per response), got " + growth);
                    // The address sanitizer keeps freed blocks in quarantine, resident until it recycles them.
                    if (!NativeMemory.UnderAddressSanitizer)
                        Check.True(rssAfter - rssBefore < 64L << 20, "resident memory growth under 64 MiB");

                    // The same measurement with a leak of our own per response must fail it.
                    foreach (int leak in new[] { LeakProbe.ThresholdPerResponse * 2, 1024 })
                    {
                        long leaking = LeakProbe.HeapGrowth(fetch, leak);
                        Check.True(leaking >= LeakProbe.Threshold, "a leak of " + leak + " bytes per response is seen: growth " +
                                   leaking + " against the threshold " + LeakProbe.Threshold);
                    }
                }
            });
        }

        // A loopback port with nothing listening on it.
        static int ClosedPort()
        {
            var probe = new TcpListener(IPAddress.Loopback, 0);
            probe.Start();
            int port = ((IPEndPoint)probe.LocalEndpoint).Port;
            probe.Stop();
            return port;
        }
    }

    // Native heap growth over a run of fetches, optionally with a deliberate leak of malloc'd blocks (freed
    // after the measurement) to show that the threshold catches one.
    static class LeakProbe
    {
        public const int Fetches = 2000;
        public const int ThresholdPerResponse = 128;
        public const long Threshold = (long)Fetches * ThresholdPerResponse;

        public static long HeapGrowth(Action fetch, int leakPerResponse)
        {
            var leaked = new List<IntPtr>();
            try
            {
                var before = NativeMemory.Measure();
                for (int i = 0; i < Fetches; i++)
                {
                    fetch();
                    // AllocHGlobal is malloc on Linux: the heap that the library's responses come from.
                    if (leakPerResponse > 0) leaked.Add(Marshal.AllocHGlobal(leakPerResponse));
                }
                return NativeMemory.Measure().HeapBytes - before.HeapBytes;
            }
            finally
            {
                foreach (var block in leaked) Marshal.FreeHGlobal(block);
            }
        }
    }

    // The process's malloc heap in use (glibc's mallinfo2 with mmapped blocks, or the address sanitizer's
    // own count when its allocator replaces glibc's) and the resident size.
    struct NativeMemory
    {
        public long HeapBytes, RssBytes;

        public static bool UnderAddressSanitizer
        {
            get { return Environment.GetEnvironmentVariable("ORVEX_CS_SANITIZER") == "address"; }
        }

        [DllImport("__Internal")]
        static extern UIntPtr __sanitizer_get_current_allocated_bytes();

        [StructLayout(LayoutKind.Sequential)]
        struct MallInfo2
        {
            public UIntPtr arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
        }

        [DllImport("libc.so.6")]
        static extern MallInfo2 mallinfo2();

        public static NativeMemory Measure()
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            long heap;
            if (UnderAddressSanitizer)
            {
                heap = (long)__sanitizer_get_current_allocated_bytes().ToUInt64();
            }
            else
            {
                var info = mallinfo2();
                heap = (long)info.uordblks.ToUInt64() + (long)info.hblkhd.ToUInt64();
            }
            long rss = 0;
            foreach (var line in File.ReadAllLines("/proc/self/status"))
                if (line.StartsWith("VmRSS:"))
                    rss = long.Parse(line.Substring(6).Trim().Split(' ')[0]) * 1024;
            return new NativeMemory
            {
                HeapBytes = heap,
                RssBytes = rss,
            };
        }
    }
}
