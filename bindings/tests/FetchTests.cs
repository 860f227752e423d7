using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Orvex;

namespace Orvex.Tests
{
    // The steerable fetch: cancellation by token, deadlines and the body limit, progress, downloads to a
    // file with resume, and quitting with fetches running.
    static class FetchTests
    {
        static readonly TimeSpan Patience = TimeSpan.FromSeconds(30);

        public static void Register()
        {
            TestRunner.Add("fetch", "CancelingTheTokenCancelsTheNativeFetch", () =>
            {
                TestEnvironment.EnsureInitialized();
                var cases = new[]
                {
                    new { What = "token canceled before the call", Prefix = (byte[])null, CancelFirst = true },
                    new { What = "before the answer", Prefix = new byte[0], CancelFirst = false },
                    new { What = "in the middle of the body", Prefix = Encoding.ASCII.GetBytes(
                        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + new string('x', 5000)), CancelFirst = false },
                };
                foreach (var c in cases)
                {
                    using (var server = new ScriptedServer((head, stream) =>
                    {
                        stream.Write(c.Prefix, 0, c.Prefix.Length);
                        if (c.Prefix.Length > 0) ScriptedServer.SendPieceLater(stream);
                        ScriptedServer.HoldUntilClosed(stream);
                    }))
                    using (var source = new CancellationTokenSource())
                    {
                        if (c.CancelFirst) source.Cancel();
                        var progress = new RecordingProgress();
                        var task = OrvexHttp.FetchAsync(OrvexHttpRequest.Get(server.Url("/held")), source.Token, progress);
                        if (!c.CancelFirst)
                        {
                            Check.True(server.Requested.Wait(Patience), c.What + ": the request reached the server");
                            if (c.Prefix.Length > 0)
                                Check.True(SpinWait.SpinUntil(() => progress.Reports().Any(p => p.Received > 0), Patience),
                                           c.What + ": part of the body arrived");
                            Check.True(!task.IsCompleted, c.What + ": still running before the cancel");
                            source.Cancel();
                        }
                        var e = Check.Throws<TaskCanceledException>(() => Wait(task), c.What);
                        Check.True(e.CancellationToken == source.Token, c.What + ": the exception carries the token");
                        Check.True(task.IsCanceled, c.What + ": the Task is canceled");
                        if (c.CancelFirst)
                            Check.Equal(0, server.RequestCount, c.What + ": nothing sent");
                        else
                            Check.True(server.Closed.Wait(Patience), c.What + ": the library dropped the connection");
                        Check.True(WaitForNoFetches(), c.What + ": no fetch left in flight");
                    }
                }
            });

            TestRunner.Add("fetch", "DeadlinesAndTheBodyLimitEndTheFetch", () =>
            {
                TestEnvironment.EnsureInitialized();
                var body = new byte[64 * 1024];
                using (var held = new ScriptedServer((head, stream) => ScriptedServer.HoldUntilClosed(stream)))
                using (var server = new LoopbackHttpServer(r => Reply.Status(200, body, "ETag: \"b\"")))
                {
                    var silent = OrvexHttpRequest.Get(held.Url("/silent"));
                    silent.Timeout = TimeSpan.FromMilliseconds(300);
                    var timedOut = Check.Throws<OrvexHttpTimeoutException>(() => Wait(OrvexHttp.FetchAsync(silent)),
                                                                            "a server that never answers, async");
                    Check.Equal(-6, timedOut.Response.ErrorCode, "timed-out error code");
                    Check.True(timedOut.Message.Contains("Timeout"), "the message names the deadline: " + timedOut.Message);
                    Check.Throws<OrvexHttpTimeoutException>(() => OrvexHttp.Fetch(silent), "a server that never answers, blocking");

                    var limited = OrvexHttpRequest.Get(server.Url("/big"));
                    limited.MaxBodyBytes = body.Length - 1;
                    var refused = Wait(OrvexHttp.FetchAsync(limited));
                    Check.Equal(-2, refused.ErrorCode, "body over the limit: error code");
                    Check.True(refused.Failed && refused.Body.Length == 0, "body over the limit: failed, nothing handed out");
                    limited.MaxBodyBytes = body.Length;
                    Check.Equal(body.Length, Wait(OrvexHttp.FetchAsync(limited)).Body.Length, "body at the limit arrives");
                }

                var request = OrvexHttpRequest.Get("http://127.0.0.1/");
                foreach (var bad in new[] { TimeSpan.Zero, TimeSpan.FromMilliseconds(-5), TimeSpan.FromDays(60) })
                {
                    Check.Throws<ArgumentOutOfRangeException>(() => request.Timeout = bad, "Timeout " + bad);
                    Check.Throws<ArgumentOutOfRangeException>(() => request.ConnectTimeout = bad, "ConnectTimeout " + bad);
                }
                Check.Throws<ArgumentOutOfRangeException>(() => request.MaxBodyBytes = 0, "MaxBodyBytes 0");
                request.Timeout = Timeout.InfiniteTimeSpan;
                Check.Equal(null, request.Timeout, "an infinite Timeout is none");
            });

            TestRunner.Add("fetch", "ProgressIsMonotonicEndsAtTheTotalAndRunsOffTheNetworkThread", () =>
            {
                TestEnvironment.EnsureInitialized();
                const int chunk = 64 * 1024, chunks = 8;
                var body = new byte[chunk * chunks];
                new Random(3).NextBytes(body);
                // A body in paced pieces, so that reports come while it arrives and not only at the end.
                using (var server = new ScriptedServer((head, stream) =>
                {
                    var start = Encoding.ASCII.GetBytes("HTTP/1.1 200 OK\r\nContent-Length: " + body.Length + "\r\n\r\n");
                    stream.Write(start, 0, start.Length);
                    for (int i = 0; i < chunks; i++)
                    {
                        stream.Write(body, i * chunk, chunk);
                        Thread.Sleep(80);
                    }
                }))
                {
                    var progress = new RecordingProgress();
                    var task = OrvexHttp.FetchAsync(OrvexHttpRequest.Get(server.Url("/paced")), CancellationToken.None, progress);
                    var response = Wait(task);
                    Check.Bytes(body, response.Body, "body");
                    var reports = progress.Reports();
                    Check.True(reports.Count >= 2, "reports while the body arrives, got " + string.Join(" ", reports));
                    for (int i = 1; i < reports.Count; i++)
                        Check.True(reports[i].Received >= reports[i - 1].Received, "monotonic: " + string.Join(" ", reports));
                    Check.Equal(new OrvexFetchProgress(body.Length, body.Length), reports[reports.Count - 1],
                                "the last report, made before the Task ended");
                    Check.True(progress.AllOnThreadPool, "every report ran on a thread-pool thread");
                    Check.True(!progress.Overlapped, "reports never overlapped");
                }
            });

            TestRunner.Add("fetch", "AThrowingProgressHandlerEndsTheFetchWithItsException", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var server = new ScriptedServer((head, stream) =>
                {
                    var start = Encoding.ASCII.GetBytes("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nxxxx");
                    stream.Write(start, 0, start.Length);
                    ScriptedServer.SendPieceLater(stream);
                    ScriptedServer.HoldUntilClosed(stream);
                }))
                {
                    var throwing = new ThrowingProgress();
                    var task = OrvexHttp.FetchAsync(OrvexHttpRequest.Get(server.Url("/p")), CancellationToken.None, throwing);
                    var e = Check.Throws<InvalidOperationException>(() => Wait(task), "the handler's exception");
                    Check.Equal("from the game's handler", e.Message, "its message");
                    Check.True(server.Closed.Wait(Patience), "the fetch was canceled");
                }
            });

            TestRunner.Add("fetch", "DownloadsAndResumesEndByteIdentical", () =>
            {
                TestEnvironment.EnsureInitialized();
                var body = new byte[1 << 20];
                new Random(11).NextBytes(body);
                int half = body.Length / 2;
                foreach (bool serverHonoursRange in new[] { true, false })
                {
                    string what = serverHonoursRange ? "206 resume" : "Range ignored, fresh download";
                    var seen = new List<ReceivedRequest>();
                    bool cut = true;
                    using (var server = new LoopbackHttpServer(r =>
                    {
                        lock (seen) seen.Add(r);
                        if (cut)
                            return Reply.Raw("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + body.Length + "\r\n\r\n",
                                             body.Take(half).ToArray(), closeAfter: true);
                        var range = r.Header("Range");
                        if (serverHonoursRange && range != null && range.StartsWith("bytes="))
                        {
                            int from = int.Parse(range.Substring(6).TrimEnd('-'));
                            return Reply.Status(206, body.Skip(from).ToArray(), "ETag: \"v1\"",
                                                "Content-Range: bytes " + from + "-" + (body.Length - 1) + "/" + body.Length);
                        }
                        return Reply.Status(200, body, "ETag: \"v1\"");
                    }))
                    {
                        var dir = Path.Combine(TestEnvironment.ConfigDir, "downloads-" + serverHonoursRange);
                        Directory.CreateDirectory(dir);
                        var path = Path.Combine(dir, "file.bin");

                        var failed = Wait(OrvexHttp.DownloadFileAsync(server.Url("/file"), path, null, default(CancellationToken), true));
                        Check.True(failed.Failed, what + ": the cut download failed");
                        Check.True(!File.Exists(path), what + ": nothing at the path after a failure");

                        cut = false;
                        var progress = new RecordingProgress();
                        var resumed = Wait(OrvexHttp.DownloadFileAsync(server.Url("/file"), path, progress, default(CancellationToken), true));
                        Check.True(!resumed.Failed, what + ": resumed download: " + resumed.ErrorCode + " " + resumed.ErrorMessage);
                        Check.Equal(0, resumed.Body.Length, what + ": the body went to the file");
                        Check.Bytes(body, File.ReadAllBytes(path), what + ": the file");
                        Check.Equal("file.bin", string.Join(" ", Directory.GetFiles(dir).Select(Path.GetFileName)),
                                    what + ": no temporary file left beside it");
                        var reports = progress.Reports();
                        Check.Equal(new OrvexFetchProgress(body.Length, body.Length), reports.LastOrDefault(),
                                    what + ": progress ends at the whole file");

                        ReceivedRequest second;
                        lock (seen) second = seen.Last();
                        // The server closed after half the body, all of which reached the client.
                        Check.Equal("bytes=" + half + "-", second.Header("Range"), what + ": Range of the resume");
                        Check.Equal("\"v1\"", second.Header("If-Range"), what + ": If-Range of the resume");
                    }
                }
            });

            TestRunner.Add("fetch", "DownloadWithoutResumeReplacesTheFileWhole", () =>
            {
                TestEnvironment.EnsureInitialized();
                var body = Encoding.ASCII.GetBytes("new contents");
                ReceivedRequest seen = null;
                using (var server = new LoopbackHttpServer(r => { seen = r; return Reply.Status(200, body); }))
                {
                    var path = Path.Combine(TestEnvironment.ConfigDir, "replaced.txt");
                    File.WriteAllText(path, "an older and longer file");
                    var response = Wait(OrvexHttp.DownloadFileAsync(server.Url("/r"), path));
                    Check.Equal(200, response.StatusCode, "status");
                    Check.Bytes(body, File.ReadAllBytes(path), "the file holds the new body only");
                    Check.Equal(null, seen.Header("Range"), "no Range without resume");
                }
                Check.Throws<ArgumentNullException>(() => OrvexHttp.DownloadFileAsync("http://127.0.0.1/", null), "null path");
            });

            TestRunner.Add("fetch", "QuittingWithFetchesRunningCancelsThemAndReturnsAtOnce", () =>
            {
                TestEnvironment.EnsureInitialized();
                // Two origins: the stack may hold a second request to one origin back behind the first.
                using (var server = new ScriptedServer((head, stream) => ScriptedServer.HoldUntilClosed(stream)))
                using (var other = new ScriptedServer((head, stream) => ScriptedServer.HoldUntilClosed(stream)))
                {
                    var task = OrvexHttp.FetchAsync(OrvexHttpRequest.Get(server.Url("/a")));
                    Exception blockingOutcome = null;
                    var blocking = new Thread(() =>
                    {
                        try { OrvexHttp.Fetch(OrvexHttpRequest.Get(other.Url("/b"))); }
                        catch (Exception e) { blockingOutcome = e; }
                    });
                    blocking.Start();
                    Check.True(server.Requested.Wait(Patience) && other.Requested.Wait(Patience), "both requests reached their servers");

                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    OrvexSdk.ReleaseNetworkThread();
                    clock.Stop();
                    Console.WriteLine("  ReleaseNetworkThread returned after " + clock.ElapsedMilliseconds + " ms");
                    // It gives canceled fetches 5 s to end before it leaves the thread running.
                    Check.True(clock.Elapsed < TimeSpan.FromSeconds(5), "returned without waiting for the server");
                    Check.Equal(0, OrvexHttp.InFlight, "no fetch in flight once it returned");
                    Check.True(task.IsCanceled, "the Task ended canceled");
                    Check.True(blocking.Join(Patience), "the blocking fetch returned");
                    Check.True(blockingOutcome is OperationCanceledException,
                               "the blocking fetch threw OperationCanceledException, got " + blockingOutcome);
                    Check.True(server.Closed.Wait(Patience) && other.Closed.Wait(Patience), "the connections were dropped");
                }
                // The next fetch starts the network thread again.
                using (var server = new LoopbackHttpServer(r => Reply.Status(200, Encoding.ASCII.GetBytes("again"))))
                    Check.Equal("again", OrvexHttp.Fetch(OrvexHttpRequest.Get(server.Url("/"))).BodyText, "a fetch after the release");
            });
        }

        // The Task's result, or the exception it ended with (unwrapped), within the patience.
        static T Wait<T>(Task<T> task)
        {
            try
            {
                if (!task.Wait(Patience)) throw new CheckFailed("the Task did not end within " + Patience);
            }
            catch (AggregateException e)
            {
                throw e.InnerException;
            }
            return task.Result;
        }

        static bool WaitForNoFetches()
        {
            return SpinWait.SpinUntil(() => OrvexHttp.InFlight == 0, Patience);
        }

        sealed class RecordingProgress : IProgress<OrvexFetchProgress>
        {
            readonly List<OrvexFetchProgress> reports = new List<OrvexFetchProgress>();
            int inside;
            public bool AllOnThreadPool = true, Overlapped;

            public void Report(OrvexFetchProgress value)
            {
                if (Interlocked.Increment(ref inside) != 1) Overlapped = true;
                if (!Thread.CurrentThread.IsThreadPoolThread) AllOnThreadPool = false;
                lock (reports) reports.Add(value);
                Thread.Sleep(1); // a slow handler, so that the library's reports queue up behind it
                Interlocked.Decrement(ref inside);
            }

            public List<OrvexFetchProgress> Reports()
            {
                lock (reports) return new List<OrvexFetchProgress>(reports);
            }
        }

        sealed class ThrowingProgress : IProgress<OrvexFetchProgress>
        {
            public void Report(OrvexFetchProgress value) { throw new InvalidOperationException("from the game's handler"); }
        }
    }

    // A server on a loopback port that reads each request's head and hands the connection to a script;
    // Requested is set by the first request, Closed when the client closes a connection the script held.
    sealed class ScriptedServer : LoopbackTcpServer
    {
        readonly Action<string, NetworkStream> script;
        int requestCount;

        public readonly ManualResetEventSlim Requested = new ManualResetEventSlim();
        public readonly ManualResetEventSlim Closed = new ManualResetEventSlim();

        public ScriptedServer(Action<string, NetworkStream> script) : base("scripted")
        {
            this.script = script;
        }

        public string Url(string path) { return "http://127.0.0.1:" + Port + path; }

        public int RequestCount { get { return Volatile.Read(ref requestCount); } }

        protected override void Serve(NetworkStream stream)
        {
            for (string head; (head = ReadHead(stream)) != null;)
            {
                Interlocked.Increment(ref requestCount);
                Requested.Set();
                script(head, stream);
            }
        }

        // A second piece of body a while after the first: the library reports progress from the second
        // piece on, at most every 50 ms.
        public static void SendPieceLater(NetworkStream stream)
        {
            Thread.Sleep(100);
            var piece = Encoding.ASCII.GetBytes(new string('y', 1000));
            stream.Write(piece, 0, piece.Length);
        }

        // Reads until the client closes the connection.
        public static void HoldUntilClosed(NetworkStream stream)
        {
            var sink = new byte[4096];
            while (stream.Read(sink, 0, sink.Length) > 0) { }
        }

        string ReadHead(NetworkStream stream)
        {
            var head = new StringBuilder();
            for (int b; (b = stream.ReadByte()) >= 0;)
            {
                head.Append((char)b);
                if (head.Length >= 4 && head.ToString(head.Length - 4, 4) == "\r\n\r\n") return head.ToString();
            }
            if (requestCount > 0) Closed.Set();
            return null;
        }
    }
}
