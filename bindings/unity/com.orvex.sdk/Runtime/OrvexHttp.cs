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

    /// <summary>Blocking HTTP fetch over OrvexFetchSync, and a Task form that blocks a worker thread instead.</summary>
    public static class OrvexHttp
    {
        static readonly string[] Methods = { "GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD" };
        static int inFlight;

        /// <summary>Fetches currently blocked in the native library.</summary>
        public static int InFlight { get { return Volatile.Read(ref inFlight); } }

        /// <summary>
        /// Performs the request and blocks until it has ended; there is no time limit beyond the network
        /// stack's own. Never call it from the game's main loop (use <see cref="FetchAsync"/>) nor from a
        /// native network callback.
        /// </summary>
        public static OrvexHttpResponse Fetch(OrvexHttpRequest request)
        {
            return Perform(PreparedRequest.From(request));
        }

        /// <summary>
        /// Runs <see cref="Fetch"/> on a dedicated thread. The request is checked and copied before this
        /// returns, so the caller may reuse it at once. The token only prevents a fetch that has not started:
        /// a running native fetch cannot be interrupted.
        /// </summary>
        public static Task<OrvexHttpResponse> FetchAsync(OrvexHttpRequest request,
            CancellationToken cancellationToken = default(CancellationToken))
        {
            var prepared = PreparedRequest.From(request);
            // LongRunning: the native call may block for as long as the server keeps the request open,
            // which must not starve the thread pool.
            return Task.Factory.StartNew(() => Perform(prepared), cancellationToken,
                TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        // The request's texts as NUL-terminated UTF-8, made on the caller's thread.
        sealed class PreparedRequest
        {
            public byte[] Url, Method, Body;
            public byte[][] HeaderTexts; // name, value, name, value

            public static PreparedRequest From(OrvexHttpRequest request)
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
                    HeaderTexts = new byte[request.Headers.Count * 2][],
                };
                for (int i = 0; i < request.Headers.Count; i++)
                {
                    prepared.HeaderTexts[2 * i] = Utf8.TerminatedWhole(request.Headers[i].Key, "header name");
                    prepared.HeaderTexts[2 * i + 1] = Utf8.TerminatedWhole(request.Headers[i].Value, "header value");
                }
                return prepared;
            }
        }

        static OrvexHttpResponse Perform(PreparedRequest prepared)
        {
            long textBytes = prepared.Url.Length + prepared.Method.Length + (prepared.Body == null ? 0 : prepared.Body.Length);
            using (var texts = new NativeHeaderBlock(prepared.HeaderTexts, textBytes))
            {
                var request = new OrvexRequest
                {
                    url = texts.Place(prepared.Url),
                    method = texts.Place(prepared.Method),
                    headers = texts.Headers,
                    headerCount = (uint)texts.HeaderCount,
                    body = texts.Place(prepared.Body),
                };
                Interlocked.Increment(ref inFlight);
                OrvexSdk.NoteNetworkStarted();
                OrvexResponse response;
                try
                {
                    response = OrvexNative.OrvexFetchSync(ref request);
                }
                finally
                {
                    Interlocked.Decrement(ref inFlight);
                }
                try
                {
                    return CopyResponse(ref response);
                }
                finally
                {
                    OrvexNative.OrvexDeleteResponse(ref response);
                }
            }
        }

        static unsafe OrvexHttpResponse CopyResponse(ref OrvexResponse response)
        {
            var headers = new KeyValuePair<string, string>[response.headerCount];
            var entries = (KvPair*)response.headers;
            for (int i = 0; i < headers.Length; i++)
                headers[i] = new KeyValuePair<string, string>(Text(entries[i].key) ?? string.Empty,
                                                              Text(entries[i].value) ?? string.Empty);
            var body = new byte[checked((int)response.body.len)];
            if (body.Length > 0) Marshal.Copy(response.body.data, body, 0, body.Length);
            return new OrvexHttpResponse(response.errorCode, response.statusCode, Text(response.errorMessage),
                                         headers, body);
        }

        static string Text(OrvexStr text)
        {
            return Utf8.Decode(text.data, checked((int)text.len));
        }
    }
}
