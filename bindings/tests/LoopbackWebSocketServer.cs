using System;
using System.Collections.Generic;
using System.IO;
using System.Net.Sockets;
using System.Security.Cryptography;
using System.Text;

namespace Orvex.Tests
{
    // A WebSocket echo server on a loopback port (RFC 6455, no extensions): every text or binary
    // message comes back as it was sent, except "burst:N", which is answered with N messages
    // "m0" ... "m(N-1)", and "close", which makes the server close the connection with code 1000.
    sealed class LoopbackWebSocketServer : LoopbackTcpServer
    {
        const string AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

        public LoopbackWebSocketServer() : base("ws-accept")
        {
        }

        public string Url { get { return "ws://127.0.0.1:" + Port + "/echo"; } }

        readonly List<int> receivedOpcodes = new List<int>(); // guarded by itself

        /// <summary>The opcode (1 text, 2 binary) of every data message received so far, in order.</summary>
        public int[] ReceivedOpcodes { get { lock (receivedOpcodes) return receivedOpcodes.ToArray(); } }

        /// <summary>Handshake headers of the last connection.</summary>
        public Dictionary<string, string> LastHandshake { get; private set; }

        protected override void Serve(NetworkStream stream)
        {
            if (!Handshake(stream)) return;
            while (!Stopping)
            {
                int opcode;
                var payload = ReadFrame(stream, out opcode);
                if (payload == null) return;
                switch (opcode)
                {
                    case 0x1:
                    case 0x2:
                        lock (receivedOpcodes) receivedOpcodes.Add(opcode);
                        string text = opcode == 1 ? Encoding.UTF8.GetString(payload) : null;
                        if (text != null && text.StartsWith("burst:"))
                        {
                            int n = int.Parse(text.Substring(6));
                            for (int i = 0; i < n; i++) WriteFrame(stream, 0x1, Encoding.ASCII.GetBytes("m" + i));
                        }
                        else if (text == "close")
                        {
                            WriteFrame(stream, 0x8, new byte[] { 0x03, 0xE8 });
                        }
                        else
                        {
                            WriteFrame(stream, opcode, payload);
                        }
                        break;
                    case 0x8:
                        WriteFrame(stream, 0x8, payload);
                        return;
                    case 0x9:
                        WriteFrame(stream, 0xA, payload);
                        break;
                }
            }
        }

        bool Handshake(NetworkStream stream)
        {
            var headers = new Dictionary<string, string>(StringComparer.OrdinalIgnoreCase);
            var head = new StringBuilder();
            while (!head.ToString().EndsWith("\r\n\r\n"))
            {
                int b = stream.ReadByte();
                if (b < 0) return false;
                head.Append((char)b);
            }
            foreach (var line in head.ToString().Split(new[] { "\r\n" }, StringSplitOptions.RemoveEmptyEntries))
            {
                int colon = line.IndexOf(':');
                if (colon > 0) headers[line.Substring(0, colon).Trim()] = line.Substring(colon + 1).Trim();
            }
            LastHandshake = headers;
            string key;
            if (!headers.TryGetValue("Sec-WebSocket-Key", out key)) return false;
            string accept;
            using (var sha1 = SHA1.Create())
                accept = Convert.ToBase64String(sha1.ComputeHash(Encoding.ASCII.GetBytes(key + AcceptGuid)));
            var response = Encoding.ASCII.GetBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
                                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
            stream.Write(response, 0, response.Length);
            return true;
        }

        // One whole message (fragments joined), unmasked; null at the end of the stream.
        static byte[] ReadFrame(Stream stream, out int opcode)
        {
            opcode = 0;
            var message = new MemoryStream();
            while (true)
            {
                var head = ReadExactly(stream, 2);
                if (head == null) return null;
                bool fin = (head[0] & 0x80) != 0;
                int frameOpcode = head[0] & 0x0F;
                if (frameOpcode != 0) opcode = frameOpcode;
                long length = head[1] & 0x7F;
                if (length == 126) length = BigEndian(ReadExactly(stream, 2));
                else if (length == 127) length = BigEndian(ReadExactly(stream, 8));
                var mask = (head[1] & 0x80) != 0 ? ReadExactly(stream, 4) : null;
                var payload = ReadExactly(stream, (int)length);
                if (payload == null) return null;
                if (mask != null)
                    for (int i = 0; i < payload.Length; i++) payload[i] ^= mask[i % 4];
                message.Write(payload, 0, payload.Length);
                if (fin) return message.ToArray();
            }
        }

        static void WriteFrame(Stream stream, int opcode, byte[] payload)
        {
            var frame = new MemoryStream();
            frame.WriteByte((byte)(0x80 | opcode));
            if (payload.Length < 126)
            {
                frame.WriteByte((byte)payload.Length);
            }
            else if (payload.Length <= 0xFFFF)
            {
                frame.WriteByte(126);
                frame.WriteByte((byte)(payload.Length >> 8));
                frame.WriteByte((byte)payload.Length);
            }
            else
            {
                frame.WriteByte(127);
                for (int shift = 56; shift >= 0; shift -= 8) frame.WriteByte((byte)((long)payload.Length >> shift));
            }
            frame.Write(payload, 0, payload.Length);
            var bytes = frame.ToArray();
            lock (stream) stream.Write(bytes, 0, bytes.Length);
        }

        static byte[] ReadExactly(Stream stream, int count)
        {
            var buffer = new byte[count];
            for (int read = 0; read < count;)
            {
                int n = stream.Read(buffer, read, count - read);
                if (n <= 0) return null;
                read += n;
            }
            return buffer;
        }

        static long BigEndian(byte[] bytes)
        {
            if (bytes == null) throw new IOException("frame cut short");
            long value = 0;
            foreach (var b in bytes) value = (value << 8) | b;
            return value;
        }
    }
}
