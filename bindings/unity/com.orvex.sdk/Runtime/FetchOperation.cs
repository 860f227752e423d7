using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using AOT;
using Orvex.Interop;

namespace Orvex
{
    /// <summary>
    /// One fetch started with OrvexFetchStart, from the call until its outcome is handed to the caller.
    /// </summary>
    /// <remarks>
    /// Routing: the native context of a fetch is its ticket, a number, and the live table maps tickets to
    /// operations; the table's entry is taken out by the one done callback, so it is freed exactly once and
    /// a late progress callback finds nothing. The two callbacks are static methods whose delegates live in
    /// static fields for the whole process, as ahead-of-time runtimes require.
    ///
    /// Threads: the native callbacks run on the library's network callback thread, which every fetch and
    /// WebSocket client of the process shares, so they only copy and hand on. No game code runs there: the
    /// Task's continuations run asynchronously, and progress is reported from a thread-pool work item that
    /// takes the newest figures (one work item at a time per fetch, so reports stay in order).
    /// </remarks>
    sealed class FetchOperation
    {
        static readonly Dictionary<long, FetchOperation> live = new Dictionary<long, FetchOperation>(); // guarded by liveLock
        static readonly object liveLock = new object();
        static long lastTicket; // guarded by liveLock

        static readonly OrvexNative.FetchDoneCallback DoneCallback = OnDone;
        static readonly OrvexNative.FetchProgressCallback ProgressCallback = OnProgress;
        static IntPtr progressPointer; // made on first use; the delegate above keeps it valid

        static readonly WaitCallback PumpCallback = state => ((FetchOperation)state).Pump();

        readonly long ticket;
        readonly CancellationToken token;
        readonly IProgress<OrvexFetchProgress> progress; // reported from the pump only
        readonly bool connectDeadlineSet;
        readonly TaskCompletionSource<OrvexHttpResponse> completion; // null for a blocking fetch
        readonly ManualResetEventSlim blockingDone;                  // null for a Task fetch
        CancellationTokenRegistration registration;                  // set before the native start

        readonly object gate = new object();
        ulong nativeId;                  // guarded by gate; 0 until OrvexFetchStart has returned
        bool cancelWanted;               // guarded by gate
        bool pumping;                    // guarded by gate: a pump work item is queued or running
        long received, total = -1;       // guarded by gate: the newest native figures
        bool progressSeen;               // guarded by gate
        OrvexHttpResponse outcome;       // guarded by gate; set once by the done callback
        Exception failure;               // the pump's only; a throwing progress handler
        OrvexFetchProgress lastReported; // the pump's only
        bool reportedAny;                // the pump's only

        FetchOperation(long ticket, CancellationToken token, IProgress<OrvexFetchProgress> progress,
                       bool connectDeadlineSet, bool blocking)
        {
            this.ticket = ticket;
            this.token = token;
            this.progress = progress;
            this.connectDeadlineSet = connectDeadlineSet;
            if (blocking)
                blockingDone = new ManualResetEventSlim();
            else
                completion = new TaskCompletionSource<OrvexHttpResponse>(TaskCreationOptions.RunContinuationsAsynchronously);
        }

        /// <summary>Starts the fetch; the Task ends with its outcome (see <see cref="OrvexHttp.FetchAsync(OrvexHttpRequest, CancellationToken, IProgress{OrvexFetchProgress})"/>).</summary>
        public static Task<OrvexHttpResponse> StartAsync(OrvexHttp.PreparedRequest prepared, CancellationToken token,
                                                         IProgress<OrvexFetchProgress> progress)
        {
            if (token.IsCancellationRequested)
            {
                var canceled = new TaskCompletionSource<OrvexHttpResponse>();
                canceled.TrySetCanceled(token);
                return canceled.Task;
            }
            var operation = Start(prepared, token, progress, false);
            return operation.completion.Task;
        }

        /// <summary>Starts the fetch and waits for its outcome on the calling thread.</summary>
        public static OrvexHttpResponse Run(OrvexHttp.PreparedRequest prepared)
        {
            var operation = Start(prepared, CancellationToken.None, null, true);
            operation.blockingDone.Wait();
            lock (operation.gate)
            {
                var exception = operation.OutcomeException(operation.outcome);
                if (exception != null) throw exception;
                return operation.outcome;
            }
        }

        static FetchOperation Start(OrvexHttp.PreparedRequest prepared, CancellationToken token,
                                    IProgress<OrvexFetchProgress> progress, bool blocking)
        {
            FetchOperation operation;
            lock (liveLock)
            {
                operation = new FetchOperation(++lastTicket, token, progress, prepared.ConnectTimeoutMs != 0, blocking);
                live.Add(operation.ticket, operation);
            }
            OrvexHttp.NoteStarted();
            ulong id = 0;
            try
            {
                // Registered first, so that a cancel racing the start is seen: it marks the operation, and
                // the id is canceled as soon as it is known.
                if (token.CanBeCanceled) operation.registration = token.Register(operation.Cancel);
                id = StartNative(prepared, operation);
            }
            finally
            {
                if (id == 0) operation.Abandon();
            }
            if (id == 0)
            {
                operation.NotStarted();
                return operation;
            }
            bool cancelNow;
            lock (operation.gate)
            {
                operation.nativeId = id;
                cancelNow = operation.cancelWanted;
            }
            if (cancelNow) OrvexNative.OrvexFetchCancel(id);
            return operation;
        }

        static ulong StartNative(OrvexHttp.PreparedRequest prepared, FetchOperation operation)
        {
            long textBytes = prepared.Url.Length + prepared.Method.Length + (prepared.Body == null ? 0 : prepared.Body.Length) +
                             (prepared.DownloadPath == null ? 0 : prepared.DownloadPath.Length);
            // The library reads the request and the options during the call only.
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
                var options = new OrvexFetchOptions
                {
                    size = (uint)Marshal.SizeOf(typeof(OrvexFetchOptions)),
                    flags = prepared.Resume ? OrvexNative.FetchResume : 0,
                    timeoutMs = prepared.TimeoutMs,
                    connectTimeoutMs = prepared.ConnectTimeoutMs,
                    maxBodyBytes = prepared.MaxBodyBytes,
                    onProgress = operation.progress == null ? IntPtr.Zero : ProgressPointer,
                    progressContext = new IntPtr(operation.ticket),
                    downloadPath = texts.Place(prepared.DownloadPath),
                };
                OrvexSdk.NoteNetworkStarted();
                return OrvexNative.OrvexFetchStart(ref request, ref options, DoneCallback, new IntPtr(operation.ticket));
            }
        }

        static IntPtr ProgressPointer
        {
            get
            {
                if (progressPointer == IntPtr.Zero)
                    progressPointer = Marshal.GetFunctionPointerForDelegate(ProgressCallback);
                return progressPointer;
            }
        }

        // The library did not start the fetch (or the call threw): no callback will come.
        void Abandon()
        {
            lock (liveLock) live.Remove(ticket);
            registration.Dispose();
            OrvexHttp.NoteEnded();
        }

        // The library refused the request (and logged why): the outcome is a failed response.
        void NotStarted()
        {
            var response = new OrvexHttpResponse(0, 0, "the library did not start the fetch (its log says why)",
                                                 new KeyValuePair<string, string>[0], new byte[0]);
            lock (gate) outcome = response;
            Complete(response);
        }

        // Any thread: the token's callback, or CancelAll.
        void Cancel()
        {
            ulong id;
            lock (gate)
            {
                cancelWanted = true;
                id = outcome == null ? nativeId : 0;
            }
            if (id != 0) OrvexNative.OrvexFetchCancel(id);
        }

        /// <summary>
        /// Cancels every running fetch and waits, at most <paramref name="wait"/>, for their ends; true when
        /// none runs any more. Calls nothing native when no fetch runs.
        /// </summary>
        public static bool CancelAll(TimeSpan wait)
        {
            List<FetchOperation> running;
            lock (liveLock) running = new List<FetchOperation>(live.Values);
            foreach (var operation in running) operation.Cancel();
            return OrvexHttp.WaitUntilNoneInFlight(wait);
        }

        [MonoPInvokeCallback(typeof(OrvexNative.FetchProgressCallback))]
        static void OnProgress(IntPtr context, ulong id, long receivedBytes, long totalBytes)
        {
            try
            {
                FetchOperation operation;
                lock (liveLock)
                    if (!live.TryGetValue(context.ToInt64(), out operation)) return;
                bool queue;
                lock (operation.gate)
                {
                    operation.received = receivedBytes;
                    operation.total = totalBytes;
                    operation.progressSeen = true;
                    queue = !operation.pumping;
                    operation.pumping = true;
                }
                if (queue) ThreadPool.QueueUserWorkItem(PumpCallback, operation);
            }
            catch (Exception)
            {
                // Nothing may escape into native code; a lost progress report is only a later one.
            }
        }

        [MonoPInvokeCallback(typeof(OrvexNative.FetchDoneCallback))]
        static void OnDone(IntPtr context, ulong id, IntPtr response)
        {
            FetchOperation operation = null;
            OrvexHttpResponse copied;
            try
            {
                lock (liveLock)
                {
                    if (live.TryGetValue(context.ToInt64(), out operation)) live.Remove(context.ToInt64());
                }
                copied = CopyResponse(response);
            }
            catch (Exception e)
            {
                // Out of memory, or a body of 2 GiB or more, which no managed array holds: the fetch
                // fails instead of the process.
                copied = new OrvexHttpResponse(OrvexNative.ErrorOutOfMemory, 0, "the response could not be copied: " + e.Message,
                                               new KeyValuePair<string, string>[0], new byte[0]);
            }
            finally
            {
                OrvexNative.OrvexDeleteResponse(response);
            }
            if (operation == null) return;
            try
            {
                operation.Finish(copied);
            }
            catch (Exception)
            {
                // Finish hands on and catches; nothing may escape into native code.
            }
        }

        // Network callback thread, once.
        void Finish(OrvexHttpResponse response)
        {
            bool queue;
            lock (gate)
            {
                outcome = response;
                queue = progress != null && !pumping;
                if (queue) pumping = true;
            }
            OrvexHttp.NoteEnded();
            // With a progress handler the pump delivers the end after the last report.
            if (progress == null)
                Complete(response);
            else if (queue)
                ThreadPool.QueueUserWorkItem(PumpCallback, this);
        }

        // Thread pool: reports the newest figures until none are new, then delivers the end if it came.
        void Pump()
        {
            while (true)
            {
                OrvexFetchProgress now;
                OrvexHttpResponse ended;
                lock (gate)
                {
                    now = new OrvexFetchProgress(received, total);
                    ended = outcome;
                    bool fresh = progressSeen && (!reportedAny || !now.Equals(lastReported));
                    if (!fresh)
                    {
                        if (ended == null)
                        {
                            pumping = false;
                            return;
                        }
                        break;
                    }
                }
                lastReported = now;
                reportedAny = true;
                if (failure != null) continue;
                try
                {
                    progress.Report(now);
                }
                catch (Exception e)
                {
                    // The game's handler threw: the fetch ends with that exception.
                    failure = e;
                    Cancel();
                }
            }
            Complete(outcome);
        }

        void Complete(OrvexHttpResponse response)
        {
            if (blockingDone != null)
            {
                blockingDone.Set();
                return;
            }
            if (token.CanBeCanceled) ThreadPool.QueueUserWorkItem(state => ((FetchOperation)state).registration.Dispose(), this);
            var exception = OutcomeException(response);
            if (exception == null)
                completion.TrySetResult(response);
            else if (exception is OperationCanceledException)
            {
                if (token.IsCancellationRequested)
                    completion.TrySetCanceled(token);
                else
                    completion.TrySetCanceled();
            }
            else
                completion.TrySetException(exception);
        }

        // The exception the fetch ends with, or null when the response is its result.
        Exception OutcomeException(OrvexHttpResponse response)
        {
            if (failure != null) return failure;
            if (response.ErrorCode == OrvexNative.ErrorCanceled)
                return token.IsCancellationRequested ? new OperationCanceledException(token) : new OperationCanceledException("the fetch was canceled");
            if (response.ErrorCode == OrvexNative.ErrorTimedOut)
                return new OrvexHttpTimeoutException("the request's Timeout passed before it ended", response);
            if (connectDeadlineSet && response.ErrorCode == OrvexNative.ErrorConnectionTimedOut)
                return new OrvexHttpTimeoutException("the request's ConnectTimeout passed before it connected", response);
            return null;
        }

        internal static unsafe OrvexHttpResponse CopyResponse(IntPtr record)
        {
            var response = (OrvexResponse*)record;
            var headers = new KeyValuePair<string, string>[response->headerCount];
            var entries = (KvPair*)response->headers;
            for (int i = 0; i < headers.Length; i++)
                headers[i] = new KeyValuePair<string, string>(Text(entries[i].key) ?? string.Empty,
                                                              Text(entries[i].value) ?? string.Empty);
            var body = new byte[checked((int)response->body.len)];
            if (body.Length > 0) Marshal.Copy(response->body.data, body, 0, body.Length);
            return new OrvexHttpResponse(response->errorCode, response->statusCode, Text(response->errorMessage),
                                         headers, body);
        }

        static string Text(OrvexStr text)
        {
            return Utf8.Decode(text.data, checked((int)text.len));
        }
    }
}
