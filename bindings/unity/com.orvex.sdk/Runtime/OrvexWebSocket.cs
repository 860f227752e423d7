using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using Orvex.Interop;

namespace Orvex
{
    public enum OrvexWebSocketState
    {
        Connecting,
        Open,
        Closed,
        Disposed,
    }

    /// <summary>
    /// One WebSocket connection of the OrvexSDK library. The connection starts when the object is made.
    /// Events never run on the network thread: they are queued and raised by <see cref="Dispatch"/> (or
    /// <see cref="DispatchAll"/>), which the game calls each frame on its main thread. The library picks
    /// each outgoing frame's type by its content: bytes that are valid UTF-8 (a sent string always is) go
    /// out as a text frame, any other bytes as a binary frame. A message sent while the connection is not
    /// open is dropped.
    /// </summary>
    /// <remarks>
    /// Routing: the native callbacks carry no user pointer, and ahead-of-time runtimes only call static
    /// methods from native code. So each live client owns one of <see cref="MaxClients"/> slots, and each
    /// slot has its own four static callbacks (WebSocketTrampolines) whose delegates live in static fields
    /// for the whole process: the garbage collector never sees them go. The slot table holds the client
    /// strongly until <see cref="Dispose"/>, which destroys the native client (after which no callback of
    /// it runs) and only then frees the slot for reuse. A client that is never disposed keeps its
    /// connection and its slot, like any unclosed socket.
    /// </remarks>
    public sealed class OrvexWebSocket : IDisposable
    {
        /// <summary>How many clients may exist at once.</summary>
        public const int MaxClients = WebSocketTrampolines.SlotCount;

        // Messages above this size get a buffer of their own instead of keeping a large one pooled.
        const int PooledBufferLimit = 1 << 20;

        static readonly OrvexWebSocket[] clients = new OrvexWebSocket[MaxClients]; // guarded by registryLock
        static readonly object registryLock = new object();
        static int liveCount;

        readonly int slot;
        readonly object handleLock = new object();
        IntPtr handle;     // guarded by handleLock
        byte[] sendBuffer; // guarded by handleLock

        readonly object queueLock = new object();
        EventQueue incoming = new EventQueue();  // guarded by queueLock; filled on the network thread
        EventQueue delivering = new EventQueue(); // main thread only
        int deliverIndex;                         // main thread only
        bool dispatching;                         // main thread only
        volatile bool disposed;

        /// <summary>The connection has opened.</summary>
        public event Action Opened;

        /// <summary>The open connection has closed, by either side or abnormally. A connect that fails raises
        /// only <see cref="Error"/>.</summary>
        public event Action Closed;

        /// <summary>One whole message. The segment is reused after the handler returns: copy what you keep.</summary>
        public event Action<ArraySegment<byte>> MessageReceived;

        /// <summary>One whole message decoded as UTF-8 (decoded only when someone listens).</summary>
        public event Action<string> TextReceived;

        /// <summary>Diagnostic and error texts of the network stack: failed connect, protocol errors, abnormal close.</summary>
        public event Action<string> Error;

        /// <summary>Starts connecting to <paramref name="url"/> (ws:// or wss://) with extra handshake headers.</summary>
        /// <exception cref="InvalidOperationException">All <see cref="MaxClients"/> slots are in use.</exception>
        public OrvexWebSocket(string url, IEnumerable<KeyValuePair<string, string>> headers = null)
        {
            var urlText = Utf8.TerminatedWhole(url, "url");
            var headerTexts = new List<byte[]>();
            if (headers != null)
            {
                foreach (var header in headers)
                {
                    headerTexts.Add(Utf8.TerminatedWhole(header.Key, "header name"));
                    headerTexts.Add(Utf8.TerminatedWhole(header.Value, "header value"));
                }
            }

            slot = ClaimSlot(this);
            State = OrvexWebSocketState.Connecting;
            try
            {
                // Callbacks may arrive before OrvexCreateWSClient returns; the slot already routes to us.
                handle = CreateNative(urlText, headerTexts, slot);
            }
            catch
            {
                ReleaseSlot(slot);
                throw;
            }
        }

        /// <summary>Clients made and not yet disposed.</summary>
        public static int LiveCount { get { return Volatile.Read(ref liveCount); } }

        /// <summary>The state as of the events dispatched so far.</summary>
        public OrvexWebSocketState State { get; private set; }

        /// <summary>Sends <paramref name="text"/> as UTF-8 in a text frame; a lone surrogate is sent as
        /// U+FFFD, so the bytes are always valid UTF-8.</summary>
        public void Send(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            lock (handleLock)
            {
                ThrowIfDisposed();
                int length = System.Text.Encoding.UTF8.GetByteCount(text);
                if (sendBuffer == null || sendBuffer.Length < length)
                    sendBuffer = new byte[Math.Max(length, 256)];
                System.Text.Encoding.UTF8.GetBytes(text, 0, text.Length, sendBuffer, 0);
                SendLocked(sendBuffer, 0, length);
            }
        }

        /// <summary>Sends the bytes: in a text frame when they are valid UTF-8 (empty included), else in a
        /// binary frame. Valid UTF-8 cannot be sent as a binary frame.</summary>
        public void Send(byte[] data) { Send(data, 0, data == null ? 0 : data.Length); }

        /// <summary>Sends <paramref name="count"/> bytes from <paramref name="offset"/>, framed as
        /// <see cref="Send(byte[])"/> says; the library copies them.</summary>
        public void Send(byte[] data, int offset, int count)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (offset < 0 || count < 0 || count > data.Length - offset) throw new ArgumentOutOfRangeException("count");
            lock (handleLock)
            {
                ThrowIfDisposed();
                SendLocked(data, offset, count);
            }
        }

        /// <summary>Ends the connection; <see cref="Closed"/> follows. The object stays until disposed.</summary>
        public void Close()
        {
            lock (handleLock)
            {
                ThrowIfDisposed();
                OrvexNative.OrvexWS_Close(handle);
            }
        }

        /// <summary>
        /// Destroys the native client and drops undelivered events. Safe from inside any event of this or
        /// another client; calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            lock (handleLock)
            {
                if (disposed) return;
                disposed = true;
                try
                {
                    // Under handleLock so no send races the destruction. Our callbacks never take
                    // handleLock, so the wait for a running callback inside OrvexWS_Destroy cannot deadlock.
                    OrvexNative.OrvexWS_Destroy(handle);
                }
                finally
                {
                    handle = IntPtr.Zero;
                    lock (queueLock)
                    {
                        incoming.Clear();
                        Monitor.PulseAll(queueLock);
                    }
                    State = OrvexWebSocketState.Disposed;
                    ReleaseSlot(slot);
                }
            }
        }

        /// <summary>Disposes every live client.</summary>
        public static void DisposeAll()
        {
            for (int i = 0; i < MaxClients; i++)
            {
                var client = Volatile.Read(ref clients[i]);
                if (client != null) client.Dispose();
            }
        }

        /// <summary>Raises the events queued for this client since the last call, on the calling thread.</summary>
        /// <remarks>
        /// If a handler throws, the exception propagates and the events after it are raised by the next call.
        /// A call from inside one of this client's handlers does nothing.
        /// </remarks>
        public void Dispatch()
        {
            if (dispatching || disposed) return;
            dispatching = true;
            try
            {
                if (deliverIndex >= delivering.Count)
                {
                    delivering.Clear();
                    deliverIndex = 0;
                    lock (queueLock)
                    {
                        var filled = incoming;
                        incoming = delivering;
                        delivering = filled;
                    }
                }
                while (deliverIndex < delivering.Count && !disposed)
                    Deliver(delivering.Items[deliverIndex++]);
            }
            finally
            {
                dispatching = false;
            }
        }

        /// <summary>
        /// Blocks until an event is queued for <see cref="Dispatch"/> or the timeout ends; for hosts without
        /// a frame loop (tools, tests). Returns whether an event is waiting.
        /// </summary>
        public bool WaitForEvents(int millisecondsTimeout)
        {
            lock (queueLock)
            {
                if (incoming.Count == 0 && deliverIndex >= delivering.Count && !disposed)
                    Monitor.Wait(queueLock, millisecondsTimeout);
                return !disposed && (incoming.Count > 0 || deliverIndex < delivering.Count);
            }
        }

        /// <summary>Calls <see cref="Dispatch"/> on every live client.</summary>
        public static void DispatchAll()
        {
            for (int i = 0; i < MaxClients; i++)
            {
                var client = Volatile.Read(ref clients[i]);
                if (client != null) client.Dispatch();
            }
        }

        void Deliver(QueuedEvent e)
        {
            switch (e.Kind)
            {
                case EventKind.Open:
                    State = OrvexWebSocketState.Open;
                    Raise(Opened);
                    break;
                case EventKind.Close:
                    State = OrvexWebSocketState.Closed;
                    Raise(Closed);
                    break;
                case EventKind.Message:
                    var onMessage = MessageReceived;
                    if (onMessage != null) onMessage(new ArraySegment<byte>(e.Data ?? EmptyBytes, 0, e.Length));
                    var onText = TextReceived;
                    if (onText != null) onText(System.Text.Encoding.UTF8.GetString(e.Data ?? EmptyBytes, 0, e.Length));
                    break;
                case EventKind.Error:
                    var onError = Error;
                    if (onError != null) onError(System.Text.Encoding.UTF8.GetString(e.Data ?? EmptyBytes, 0, e.Length));
                    break;
            }
        }

        static readonly byte[] EmptyBytes = new byte[0];

        static void Raise(Action handler)
        {
            if (handler != null) handler();
        }

        void ThrowIfDisposed()
        {
            if (disposed) throw new ObjectDisposedException("OrvexWebSocket");
        }

        unsafe void SendLocked(byte[] data, int offset, int count)
        {
            fixed (byte* bytes = data)
                OrvexNative.OrvexWS_SendMessage(handle, count == 0 ? IntPtr.Zero : new IntPtr(bytes + offset),
                                                (ulong)count);
        }

        static IntPtr CreateNative(byte[] url, List<byte[]> headerTexts, int slot)
        {
            OrvexSdk.NoteNetworkStarted();
            using (var headers = new NativeHeaderBlock(headerTexts, 0))
                return OrvexNative.OrvexCreateWSClient(url, headers.Headers, (uint)headers.HeaderCount,
                    WebSocketTrampolines.Open[slot], WebSocketTrampolines.Close[slot],
                    WebSocketTrampolines.Message[slot], WebSocketTrampolines.Error[slot]);
        }

        static int ClaimSlot(OrvexWebSocket client)
        {
            lock (registryLock)
            {
                for (int i = 0; i < MaxClients; i++)
                {
                    if (clients[i] != null) continue;
                    Volatile.Write(ref clients[i], client);
                    liveCount++;
                    return i;
                }
            }
            throw new InvalidOperationException("at most " + MaxClients +
                " OrvexWebSocket clients can exist at once; dispose one first");
        }

        static void ReleaseSlot(int slot)
        {
            lock (registryLock)
            {
                Volatile.Write(ref clients[slot], null);
                liveCount--;
            }
        }

        // Network callback thread. Nothing may escape into native code, and nothing here may block
        // for long: every client and every fetch of the process shares this thread.
        internal static void Receive(int slot, EventKind kind, IntPtr data, ulong length)
        {
            try
            {
                var client = Volatile.Read(ref clients[slot]);
                if (client == null || client.disposed) return;
                lock (client.queueLock)
                {
                    if (length > int.MaxValue)
                    {
                        int at = client.incoming.Add(EventKind.Error, TooLarge.Length);
                        Buffer.BlockCopy(TooLarge, 0, client.incoming.Items[at].Data, 0, TooLarge.Length);
                    }
                    else
                    {
                        int index = client.incoming.Add(kind, (int)length);
                        if (length > 0) Marshal.Copy(data, client.incoming.Items[index].Data, 0, (int)length);
                    }
                    Monitor.PulseAll(client.queueLock);
                }
            }
            catch (Exception)
            {
                // Out of memory while copying a message: the event is lost rather than the process.
            }
        }

        static readonly byte[] TooLarge = System.Text.Encoding.ASCII.GetBytes("message of 2 GiB or more dropped");

        internal enum EventKind : byte
        {
            Open,
            Close,
            Message,
            Error,
        }

        struct QueuedEvent
        {
            public EventKind Kind;
            public byte[] Data;
            public int Length;
        }

        // A growable array of events whose entries keep their buffers between uses, so that a steady
        // stream of messages allocates nothing once the buffers have grown to the messages' sizes.
        sealed class EventQueue
        {
            public QueuedEvent[] Items = new QueuedEvent[64];
            public int Count;

            // Appends an event with room for `length` bytes in its buffer; returns its index.
            public int Add(EventKind kind, int length)
            {
                if (Count == Items.Length) Array.Resize(ref Items, Items.Length * 2);
                var buffer = Items[Count].Data;
                if (length > 0 && (buffer == null || buffer.Length < length))
                    Items[Count].Data = new byte[length > PooledBufferLimit ? length : RoundUp(length)];
                Items[Count].Kind = kind;
                Items[Count].Length = length;
                return Count++;
            }

            public void Clear()
            {
                for (int i = 0; i < Count; i++)
                    if (Items[i].Data != null && Items[i].Data.Length > PooledBufferLimit) Items[i].Data = null;
                Count = 0;
            }

            static int RoundUp(int n)
            {
                int size = 64;
                while (size < n) size <<= 1;
                return size;
            }
        }
    }
}
