using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Orvex.Tests
{
    // What the server saw of one request.
    sealed class ReceivedRequest
    {
        public string Method, Path;
        public List<KeyValuePair<string, string>> Headers = new List<KeyValuePair<string, string>>();
        public byte[] Body;

        public string Header(string name)
        {
            foreach (var h in Headers)
                if (string.Equals(h.Key, name, StringComparison.OrdinalIgnoreCase)) return h.Value;
            return null;
        }
    }

    // The exact bytes to answer with; CloseAfter drops the connection once they are written.
    sealed class Reply
    {
        public byte[] Bytes;
        public bool CloseAfter;

        public static Reply Raw(string head, byte[] body, bool closeAfter = false)
        {
            var headBytes = Encoding.ASCII.GetBytes(head);
            var bytes = new byte[headBytes.Length + body.Length];
            Buffer.BlockCopy(headBytes, 0, bytes, 0, headBytes.Length);
            Buffer.BlockCopy(body, 0, bytes, headBytes.Length, body.Length);
            return new Reply { Bytes = bytes, CloseAfter = closeAfter };
        }

        public static Reply Status(int status, byte[] body, params string[] headerLines)
        {
            var head = new StringBuilder("HTTP/1.1 " + status + " Test\r\n");
            foreach (var line in headerLines) head.Append(line).Append("\r\n");
            head.Append("Content-Length: " + body.Length + "\r\n\r\n");
            return Raw(head.ToString(), body);
        }
    }

    // An HTTP/1.1 server on a loopback port whose answers the test writes byte for byte. Keep-alive,
    // bodies by Content-Length only.
    sealed class LoopbackHttpServer : LoopbackTcpServer
    {
        readonly Func<ReceivedRequest, Reply> handler;

        public LoopbackHttpServer(Func<ReceivedRequest, Reply> handler) : base("http-accept")
        {
            this.handler = handler;
        }

        public string Url(string path) { return "http://127.0.0.1:" + Port + path; }

        protected override void Serve(NetworkStream stream)
        {
            var input = new BufferedStream(stream);
            while (!Stopping)
            {
                var request = ReadRequest(input);
                if (request == null) return;
                var reply = handler(request);
                stream.Write(reply.Bytes, 0, reply.Bytes.Length);
                if (reply.CloseAfter) return;
            }
        }

        static ReceivedRequest ReadRequest(Stream stream)
        {
            string requestLine = ReadLine(stream);
            if (string.IsNullOrEmpty(requestLine)) return null;
            var parts = requestLine.Split(' ');
            var request = new ReceivedRequest { Method = parts[0], Path = parts.Length > 1 ? parts[1] : "" };
            for (string line; !string.IsNullOrEmpty(line = ReadLine(stream));)
            {
                int colon = line.IndexOf(':');
                if (colon > 0)
                    request.Headers.Add(new KeyValuePair<string, string>(line.Substring(0, colon), line.Substring(colon + 1).Trim()));
            }
            int length = 0;
            int.TryParse(request.Header("Content-Length") ?? "0", out length);
            request.Body = new byte[length];
            for (int read = 0; read < length;)
            {
                int n = stream.Read(request.Body, read, length - read);
                if (n <= 0) throw new IOException("request body cut short");
                read += n;
            }
            return request;
        }

        // One CRLF-terminated line as UTF-8 (header values may carry it), without the CRLF; null at the end.
        static string ReadLine(Stream stream)
        {
            var bytes = new List<byte>();
            for (int b; (b = stream.ReadByte()) >= 0;)
            {
                if (b == '\n')
                {
                    if (bytes.Count > 0 && bytes[bytes.Count - 1] == '\r') bytes.RemoveAt(bytes.Count - 1);
                    return Encoding.UTF8.GetString(bytes.ToArray());
                }
                bytes.Add((byte)b);
            }
            return bytes.Count > 0 ? Encoding.UTF8.GetString(bytes.ToArray()) : null;
        }
    }
}
