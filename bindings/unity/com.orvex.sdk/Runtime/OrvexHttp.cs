using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Orvex.Interop;

namespace Orvex
{
    /// <summary>One HTTP request. Methods are case-sensitive: GET, POST, PUT, DELETE, OPTIONS, HEAD.</summary>
    public sealed class OrvexHttpRequest
    {
        readonly List<KeyValuePair<string, string>> headers = new List<KeyValuePair<string, string>>();

        public OrvexHttpRequest(string method, string url)
        {
            Method = method;
            Url = url;
        }

        public string Method { get; private set; }
        public string Url { get; private set; }

        /// <summary>Request headers; a later header with the same name replaces an earlier one.</summary>
        public IList<KeyValuePair<string, string>> Headers { get { return headers; } }

        /// <summary>The body text (UTF-8 on the wire). The native library sends it only with POST.</summary>
        public string Body { get; set; }

        /// <summary>
        /// The whole request, connect to last byte; null (or <see cref="System.Threading.Timeout.InfiniteTimeSpan"/>)
        /// for none beyond the network stack's own. When it passes the fetch ends with
        /// <see cref="OrvexHttpTimeoutException"/>. Whole milliseconds, rounded up.
        /// </summary>
        public TimeSpan? Timeout
        {
            get { return timeout; }
            set { timeout = CheckedDeadline(value, "Timeout"); }
        }

        /// <summary>
        /// How long connecting may take; null for the network stack's own limit. When it passes the fetch ends
        /// with <see cref="OrvexHttpTimeoutException"/>.
        /// </summary>
        public TimeSpan? ConnectTimeout
        {
            get { return connectTimeout; }
            set { connectTimeout = CheckedDeadline(value, "ConnectTimeout"); }
        }

        /// <summary>
        /// The most body bytes the fetch accepts; null for no limit. A larger body fails the fetch (error code
        /// -2), and nothing of it is handed out.
        /// </summary>
        public long? MaxBodyBytes
        {
            get { return maxBodyBytes; }
            set
            {
                if (value.HasValue && value.Value <= 0)
                    throw new ArgumentOutOfRangeException("MaxBodyBytes", "a body limit must be positive; null means none");
                maxBodyBytes = value;
            }
        }

        TimeSpan? timeout, connectTimeout;
        long? maxBodyBytes;

        static TimeSpan? CheckedDeadline(TimeSpan? value, string what)
        {
            if (!value.HasValue || value.Value == System.Threading.Timeout.InfiniteTimeSpan) return null;
            if (value.Value <= TimeSpan.Zero || value.Value.TotalMilliseconds > uint.MaxValue)
                throw new ArgumentOutOfRangeException(what, what + " must be positive and at most " + uint.MaxValue +
                                                      " ms; null means none");
            return value;
        }

        // Whole milliseconds, rounded up so that a sub-millisecond deadline is not "none".
        internal static uint Milliseconds(TimeSpan? value)
        {
            return value.HasValue ? (uint)Math.Ceiling(value.Value.TotalMilliseconds) : 0;
        }

        public OrvexHttpRequest AddHeader(string name, string value)
        {
            headers.Add(new KeyValuePair<string, string>(name, value));
            return this;
        }

        public static OrvexHttpRequest Get(string url) { return new OrvexHttpRequest("GET", url); }

        public static OrvexHttpRequest Post(string url, string body)
        {
            return new OrvexHttpRequest("POST", url) { Body = body };
        }
    }

    /// <summary>The whole response, copied into managed memory; nothing native is kept.</summary>
    public sealed class OrvexHttpResponse
    {
        internal OrvexHttpResponse(int errorCode, int statusCode, string errorMessage,
            KeyValuePair<string, string>[] headers, byte[] body)
        {
            ErrorCode = errorCode;
            StatusCode = statusCode;
            ErrorMessage = errorMessage;
            Headers = headers;
            Body = body;
        }

        /// <summary>The network stack's error code when the request failed, else 0.</summary>
        public int ErrorCode { get; private set; }

        /// <summary>The HTTP status; 0 when no response arrived.</summary>
        public int StatusCode { get; private set; }

        /// <summary>The failure's message, or null when the request did not fail.</summary>
        public string ErrorMessage { get; private set; }

        /// <summary>One entry per header name, in no particular order.</summary>
        public IReadOnlyList<KeyValuePair<string, string>> Headers { get; private set; }

        /// <summary>Every byte of the body, NUL bytes included; empty, never null.</summary>
        public byte[] Body { get; private set; }

        /// <summary>The body decoded as UTF-8.</summary>
        public string BodyText { get { return System.Text.Encoding.UTF8.GetString(Body); } }

        /// <summary>True when the request failed, was canceled or got no response at all.</summary>
        public bool Failed { get { return ErrorCode != 0 || ErrorMessage != null || StatusCode == 0; } }

        /// <summary>The value of a header, matched without regard to case, or null.</summary>
        public string GetHeader(string name)
        {
            foreach (var header in Headers)
                if (string.Equals(header.Key, name, StringComparison.OrdinalIgnoreCase)) return header.Value;
            return null;
        }
    }

    /// <summary>How far a fetch has come: body bytes received, and the announced total or -1.</summary>
    public struct OrvexFetchProgress : IEquatable<OrvexFetchProgress>
    {
        public OrvexFetchProgress(long received, long total)
        {
            Received = received;
            Total = total;
        }

        /// <summary>Body bytes received so far (for a resumed download: of the whole file).</summary>
        public long Received { get; private set; }

        /// <summary>The body's size as the server announced it; -1 while unknown.</summary>
        public long Total { get; private set; }

        public bool Equals(OrvexFetchProgress other) { return Received == other.Received && Total == other.Total; }

        public override bool Equals(object other) { return other is OrvexFetchProgress && Equals((OrvexFetchProgress)other); }

        public override int GetHashCode() { return Received.GetHashCode() * 31 + Total.GetHashCode(); }

        public override string ToString() { return Received + "/" + (Total < 0 ? "?" : Total.ToString()); }
    }

    /// <summary>
    /// A fetch ran past its request's <see cref="OrvexHttpRequest.Timeout"/> or
    /// <see cref="OrvexHttpRequest.ConnectTimeout"/>. <see cref="Response"/> holds what had arrived: the
    /// status and headers when the answer had started, and the library's error code and message.
    /// </summary>
    public sealed class OrvexHttpTimeoutException : TimeoutException
    {
        internal OrvexHttpTimeoutException(string message, OrvexHttpResponse response)
            : base(message + " (error " + response.ErrorCode + ": " + response.ErrorMessage + ")")
        {
            Response = response;
        }

        public OrvexHttpResponse Response { get; private set; }
    }

    /// <summary>
    /// HTTP fetch over the library's OrvexFetchStart: Task forms that block no thread while the request
    /// runs, a file download, and a blocking form for worker threads.
    /// </summary>
    public static class OrvexHttp
    {
        static readonly string[] Methods = { "GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD" };
        static int inFlight;                              // guarded by idleLock for writes
        static readonly object idleLock = new object();   // pulsed when inFlight reaches 0

        /// <summary>Fetches started and not yet ended.</summary>
        public static int InFlight { get { return Volatile.Read(ref inFlight); } }

        /// <summary>
        /// Performs the request and blocks until it has ended. Never call it from the game's main loop (use
        /// <see cref="FetchAsync(OrvexHttpRequest, CancellationToken)"/>) nor from a native network callback.
        /// </summary>
        /// <exception cref="OrvexHttpTimeoutException">The request's Timeout or ConnectTimeout passed.</exception>
        /// <exception cref="OperationCanceledException">The game quit or scripts reloaded meanwhile.</exception>
        public static OrvexHttpResponse Fetch(OrvexHttpRequest request)
        {
            return FetchOperation.Run(PreparedRequest.From(request, null, false));
        }

        /// <summary>As <see cref="FetchAsync(OrvexHttpRequest, CancellationToken, IProgress{OrvexFetchProgress})"/>
        /// without progress.</summary>
        public static Task<OrvexHttpResponse> FetchAsync(OrvexHttpRequest request,
            CancellationToken cancellationToken = default(CancellationToken))
        {
            return FetchAsync(request, cancellationToken, null);
        }

        /// <summary>
        /// Starts the request and returns at once; no thread waits while it runs. The request is checked and
        /// copied before this returns, so the caller may reuse it.
        /// </summary>
        /// <remarks>
        /// The Task's result is the response, also when the server answered with an error status or the
        /// request failed (<see cref="OrvexHttpResponse.Failed"/>). It ends instead:
        /// canceled (<see cref="TaskCanceledException"/> carrying the token) when the token is canceled,
        /// which cancels the native fetch too, or when the game quits or scripts reload;
        /// with <see cref="OrvexHttpTimeoutException"/> when the request's Timeout or ConnectTimeout passes;
        /// with the exception of <paramref name="progress"/> when its Report throws (the fetch is canceled).
        /// Continuations never run on the library's network thread, and neither does
        /// <paramref name="progress"/>: it is reported from the thread pool, in order, each report the newest
        /// figures (reports that came faster than the handler are merged), at most about every 50 ms and once
        /// at the end, before the Task ends.
        /// </remarks>
        public static Task<OrvexHttpResponse> FetchAsync(OrvexHttpRequest request, CancellationToken cancellationToken,
            IProgress<OrvexFetchProgress> progress)
        {
            return FetchOperation.StartAsync(PreparedRequest.From(request, null, false), cancellationToken, progress);
        }

        /// <summary>
        /// Downloads <paramref name="url"/> with GET into the file at <paramref name="path"/>, as
        /// <see cref="DownloadFileAsync(OrvexHttpRequest, string, IProgress{OrvexFetchProgress}, CancellationToken, bool)"/>.
        /// </summary>
        public static Task<OrvexHttpResponse> DownloadFileAsync(string url, string path,
            IProgress<OrvexFetchProgress> progress = null, CancellationToken cancellationToken = default(CancellationToken),
            bool resume = false)
        {
            return DownloadFileAsync(OrvexHttpRequest.Get(url), path, progress, cancellationToken, resume);
        }

        /// <summary>
        /// Sends the request and writes the body to the file at <paramref name="path"/> instead of memory: the
        /// library writes a temporary file beside it and renames it into place only when the whole body
        /// arrived. For a 2xx answer the response carries the status and headers and an empty body; any other
        /// status leaves the file as it was and carries its body in memory. A failure to write the file is
        /// error code -7. Ends as <see cref="FetchAsync(OrvexHttpRequest, CancellationToken, IProgress{OrvexFetchProgress})"/> does.
        /// </summary>
        /// <param name="resume">Keep the partial file (beside the path, as PATH.part) when this download
        /// fails or is canceled, and continue one that an earlier resuming download of this path kept, with
        /// a range request the server may refuse (the download then starts over); the finished file is the
        /// same either way. Without it a failed download leaves nothing behind.</param>
        public static Task<OrvexHttpResponse> DownloadFileAsync(OrvexHttpRequest request, string path,
            IProgress<OrvexFetchProgress> progress = null, CancellationToken cancellationToken = default(CancellationToken),
            bool resume = false)
        {
            if (path == null) throw new ArgumentNullException("path");
            // Relative paths mean the same here as to the library; a malformed one is refused here.
            var prepared = PreparedRequest.From(request, System.IO.Path.GetFullPath(path), resume);
            return FetchOperation.StartAsync(prepared, cancellationToken, progress);
        }

        // The request's texts as NUL-terminated UTF-8 and its options, made on the caller's thread.
        internal sealed class PreparedRequest
        {
            public byte[] Url, Method, Body, DownloadPath;
            public byte[][] HeaderTexts; // name, value, name, value
            public uint TimeoutMs, ConnectTimeoutMs;
            public ulong MaxBodyBytes;
            public bool Resume;

            public static PreparedRequest From(OrvexHttpRequest request, string downloadPath, bool resume)
            {
                if (request == null) throw new ArgumentNullException("request");
                if (Array.IndexOf(Methods, request.Method) < 0)
                    throw new ArgumentException("unsupported HTTP method '" + request.Method +
                        "'; methods are upper case: " + string.Join(", ", Methods), "request");
                var prepared = new PreparedRequest
                {
                    Url = Utf8.TerminatedWhole(request.Url, "Url"),
                    Method = Utf8.Terminated(request.Method),
                    Body = request.Body == null ? null : Utf8.TerminatedWhole(request.Body, "Body"),
                    DownloadPath = downloadPath == null ? null : Utf8.TerminatedWhole(downloadPath, "path"),
                    HeaderTexts = new byte[request.Headers.Count * 2][],
                    TimeoutMs = OrvexHttpRequest.Milliseconds(request.Timeout),
                    ConnectTimeoutMs = OrvexHttpRequest.Milliseconds(request.ConnectTimeout),
                    MaxBodyBytes = request.MaxBodyBytes.HasValue ? (ulong)request.MaxBodyBytes.Value : 0,
                    Resume = resume,
                };
                for (int i = 0; i < request.Headers.Count; i++)
                {
                    prepared.HeaderTexts[2 * i] = Utf8.TerminatedWhole(request.Headers[i].Key, "header name");
                    prepared.HeaderTexts[2 * i + 1] = Utf8.TerminatedWhole(request.Headers[i].Value, "header value");
                }
                return prepared;
            }
        }

        // Any thread, before the native start.
        internal static void NoteStarted()
        {
            Interlocked.Increment(ref inFlight);
        }

        // Any thread, once per NoteStarted.
        internal static void NoteEnded()
        {
            if (Interlocked.Decrement(ref inFlight) != 0) return;
            lock (idleLock) Monitor.PulseAll(idleLock);
        }

        // True once no fetch runs, false when `wait` passed first.
        internal static bool WaitUntilNoneInFlight(TimeSpan wait)
        {
            var deadline = DateTime.UtcNow + wait;
            lock (idleLock)
            {
                while (InFlight > 0)
                {
                    var left = deadline - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero) return false;
                    Monitor.Wait(idleLock, left);
                }
            }
            return true;
        }
    }
}
