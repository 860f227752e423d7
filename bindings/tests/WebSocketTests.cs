using System;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using Orvex;

namespace Orvex.Tests
{
    static class WebSocketTests
    {
        // Raises events on this thread until `done` holds; waits on the client's queue, not on time.
        static void Pump(OrvexWebSocket ws, Func<bool> done, string what, bool dispatchAll = false)
        {
            var deadline = DateTime.UtcNow.AddSeconds(30);
            while (!done())
            {
                int left = (int)(deadline - DateTime.UtcNow).TotalMilliseconds;
                if (left <= 0) throw new CheckFailed("timed out waiting for " + what);
                ws.WaitForEvents(left);
                if (dispatchAll) OrvexWebSocket.DispatchAll();
                else ws.Dispatch();
            }
        }

        static string ClosedPortUrl()
        {
            var probe = new TcpListener(IPAddress.Loopback, 0);
            probe.Start();
            int port = ((IPEndPoint)probe.LocalEndpoint).Port;
            probe.Stop();
            return "ws://127.0.0.1:" + port + "/";
        }

        public static void Register()
        {
            TestRunner.Add("websocket", "EchoIsDispatchedOnTheCallingThreadAcrossACollection", () =>
            {
                TestEnvironment.EnsureInitialized();
                int baseline = OrvexWebSocket.LiveCount;
                int self = Thread.CurrentThread.ManagedThreadId;
                var threads = new HashSet<int>();
                var messages = new List<byte[]>();
                bool opened = false, closed = false;
                using (var server = new LoopbackWebSocketServer())
                {
                    var ws = new OrvexWebSocket(server.Url, new[] { new KeyValuePair<string, string>("X-Game", "demo") });
                    ws.Opened += () => { opened = true; threads.Add(Thread.CurrentThread.ManagedThreadId); };
                    ws.Closed += () => { closed = true; threads.Add(Thread.CurrentThread.ManagedThreadId); };
                    ws.MessageReceived += segment =>
                    {
                        threads.Add(Thread.CurrentThread.ManagedThreadId);
                        messages.Add(segment.ToArray());
                    };
                    Check.Equal(baseline + 1, OrvexWebSocket.LiveCount, "live clients");
                    Pump(ws, () => opened, "open");
                    Check.Equal(OrvexWebSocketState.Open, ws.State, "state after open");
                    Check.Equal("demo", server.LastHandshake["X-Game"], "handshake header");

                    ws.Send("hello \u00e9");
                    ws.Send(new byte[] { 0xFF, (byte)'a', 0, (byte)'b', 0xFF }, 1, 3);
                    Pump(ws, () => messages.Count == 2, "two echoes");
                    Check.Bytes(Encoding.UTF8.GetBytes("hello \u00e9"), messages[0], "text echo");
                    Check.Bytes(new byte[] { (byte)'a', 0, (byte)'b' }, messages[1], "echo with a NUL byte");

                    // The native side holds our callbacks only as raw pointers.
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    GC.Collect();
                    ws.Send("after collection");
                    Pump(ws, () => messages.Count == 3, "echo after a collection");
                    Check.Bytes(Encoding.UTF8.GetBytes("after collection"), messages[2], "echo after a collection");

                    ws.Send("close"); // the server closes with 1000
                    Pump(ws, () => closed, "close");
                    Check.Equal(OrvexWebSocketState.Closed, ws.State, "state after close");
                    Check.True(threads.SetEquals(new[] { self }), "every event on the dispatching thread");
                    ws.Dispose();
                    Check.Equal(baseline, OrvexWebSocket.LiveCount, "live clients after dispose");
                }
            });

            TestRunner.Add("websocket", "FrameTypeFollowsTheContent", () =>
            {
                TestEnvironment.EnsureInitialized();
                var cases = new[]
                {
                    new { What = "string", Send = (Action<OrvexWebSocket>)(ws => ws.Send("h\u00e9")), Opcode = 1,
                          Wire = new byte[] { (byte)'h', 0xC3, 0xA9 } },
                    new { What = "string with a lone surrogate", Send = (Action<OrvexWebSocket>)(ws => ws.Send("a\uD800")), Opcode = 1,
                          Wire = new byte[] { (byte)'a', 0xEF, 0xBF, 0xBD } },
                    new { What = "UTF-8 bytes", Send = (Action<OrvexWebSocket>)(ws => ws.Send(new byte[] { (byte)'o', (byte)'k' })), Opcode = 1,
                          Wire = new byte[] { (byte)'o', (byte)'k' } },
                    new { What = "empty bytes", Send = (Action<OrvexWebSocket>)(ws => ws.Send(new byte[0])), Opcode = 1,
                          Wire = new byte[0] },
                    new { What = "other bytes", Send = (Action<OrvexWebSocket>)(ws => ws.Send(new byte[] { 0xFF, 0, 0x80 })), Opcode = 2,
                          Wire = new byte[] { 0xFF, 0, 0x80 } },
                };
                using (var server = new LoopbackWebSocketServer())
                using (var ws = new OrvexWebSocket(server.Url))
                {
                    var messages = new List<byte[]>();
                    bool opened = false;
                    ws.Opened += () => opened = true;
                    ws.MessageReceived += segment => messages.Add(segment.ToArray());
                    Pump(ws, () => opened, "open");
                    foreach (var c in cases)
                    {
                        int before = messages.Count;
                        c.Send(ws);
                        Pump(ws, () => messages.Count > before, "echo of " + c.What);
                        Check.Bytes(c.Wire, messages[before], c.What + ": bytes on the wire");
                        Check.Equal(c.Opcode, server.ReceivedOpcodes[before], c.What + ": frame opcode");
                    }
                }
            });

            TestRunner.Add("websocket", "EchoWithTheNpmWsServer", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var peer = NodeWsPeer.Start())
                using (var ws = new OrvexWebSocket(peer.Url + "/echo"))
                {
                    var messages = new List<string>();
                    ws.Opened += () => ws.Send("from the game \u00e9");
                    ws.TextReceived += messages.Add;
                    Pump(ws, () => messages.Count == 1, "echo from the ws server", dispatchAll: true);
                    Check.Equal("from the game \u00e9", messages[0], "echoed text");
                }
            });

            TestRunner.Add("websocket", "DisposeInsideAnEventStopsDelivery", () =>
            {
                TestEnvironment.EnsureInitialized();
                int baseline = OrvexWebSocket.LiveCount;
                using (var server = new LoopbackWebSocketServer())
                {
                    var ws = new OrvexWebSocket(server.Url);
                    int received = 0;
                    ws.Opened += () => ws.Send("burst:50");
                    ws.MessageReceived += segment =>
                    {
                        if (++received == 2) ws.Dispose();
                    };
                    Pump(ws, () => ws.State == OrvexWebSocketState.Disposed, "dispose from the handler");
                    for (int i = 0; i < 5; i++) ws.Dispatch();
                    Check.Equal(2, received, "messages delivered after Dispose");
                    Check.True(!ws.WaitForEvents(0), "no events left");
                    Check.Throws<ObjectDisposedException>(() => ws.Send("x"), "Send after Dispose");
                    Check.Throws<ObjectDisposedException>(() => ws.Close(), "Close after Dispose");
                    ws.Dispose();
                    Check.Equal(baseline, OrvexWebSocket.LiveCount, "slot freed once");
                }
            });

            TestRunner.Add("websocket", "AThrowingHandlerLosesNoLaterEvent", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var server = new LoopbackWebSocketServer())
                using (var ws = new OrvexWebSocket(server.Url))
                {
                    var received = new List<string>();
                    ws.Opened += () => ws.Send("burst:3");
                    ws.TextReceived += text =>
                    {
                        received.Add(text);
                        if (text == "m1") throw new InvalidTimeZoneException("handler fault");
                    };
                    int faults = 0;
                    var deadline = DateTime.UtcNow.AddSeconds(30);
                    while (received.Count < 3 && DateTime.UtcNow < deadline)
                    {
                        ws.WaitForEvents(1000);
                        try
                        {
                            ws.Dispatch();
                        }
                        catch (InvalidTimeZoneException)
                        {
                            faults++;
                        }
                    }
                    Check.Equal(1, faults, "the handler's exception reached the caller of Dispatch once");
                    Check.Equal("m0,m1,m2", string.Join(",", received), "every message delivered once, in order");
                }
            });

            TestRunner.Add("websocket", "BurstArrivesInOrderWithoutGarbagePerMessage", () =>
            {
                TestEnvironment.EnsureInitialized();
                const int count = 2000;
                var expected = Enumerable.Range(0, count).Select(i => Encoding.ASCII.GetBytes("m" + i)).ToArray();
                using (var server = new LoopbackWebSocketServer())
                using (var ws = new OrvexWebSocket(server.Url))
                {
                    int received = 0;
                    bool inOrder = true;
                    ws.Opened += () => ws.Send("burst:" + count);
                    ws.MessageReceived += segment =>
                    {
                        var want = received < count ? expected[received] : new byte[0];
                        bool same = segment.Count == want.Length;
                        for (int i = 0; same && i < want.Length; i++) same = segment.Array[segment.Offset + i] == want[i];
                        inOrder &= same;
                        received++;
                    };
                    long dispatchAllocated = 0;
                    var deadline = DateTime.UtcNow.AddSeconds(30);
                    while (received < count && DateTime.UtcNow < deadline)
                    {
                        ws.WaitForEvents(1000);
                        long before = GC.GetAllocatedBytesForCurrentThread();
                        ws.Dispatch();
                        dispatchAllocated += GC.GetAllocatedBytesForCurrentThread() - before;
                    }
                    Check.Equal(count, received, "messages received");
                    Check.True(inOrder, "messages in the order sent");
                    Console.WriteLine("  Dispatch allocated " + dispatchAllocated + " bytes for " + count + " messages");
                    Check.True(dispatchAllocated < 8 * 1024, "Dispatch allocates nothing per message, got " + dispatchAllocated + " bytes");
                }
            });

            TestRunner.Add("websocket", "ConnectFailureIsReported", () =>
            {
                TestEnvironment.EnsureInitialized();
                using (var ws = new OrvexWebSocket(ClosedPortUrl()))
                {
                    string error = null;
                    bool opened = false;
                    ws.Error += text => error = text;
                    ws.Opened += () => opened = true;
                    Pump(ws, () => error != null, "an error text");
                    Check.True(error.Length > 0, "error text is not empty");
                    Check.True(!opened, "never opened");
                }
            });

            TestRunner.Add("websocket", "SlotsAreLimitedReusedAndGuardShutdown", () =>
            {
                TestEnvironment.EnsureInitialized();
                var url = ClosedPortUrl();
                var clients = new List<OrvexWebSocket>();
                try
                {
                    while (OrvexWebSocket.LiveCount < OrvexWebSocket.MaxClients) clients.Add(new OrvexWebSocket(url));
                    Check.Throws<InvalidOperationException>(() => new OrvexWebSocket(url), "one client too many");
                    Check.Throws<InvalidOperationException>(() => OrvexSdk.Shutdown(), "Shutdown with live clients");
                    clients[3].Dispose();
                    clients[3] = new OrvexWebSocket(url); // the freed slot is taken again
                }
                finally
                {
                    foreach (var c in clients) c.Dispose();
                }
                Check.Equal(0, OrvexWebSocket.LiveCount, "no live clients");
                OrvexSdk.Shutdown();
                // The next client starts a new callback thread.
                using (var server = new LoopbackWebSocketServer())
                using (var ws = new OrvexWebSocket(server.Url))
                {
                    bool opened = false;
                    ws.Opened += () => opened = true;
                    Pump(ws, () => opened, "open after Shutdown");
                }
            });
        }
    }

    // The npm `ws` server (testing/ws/node/server.js) as an independent peer: it prints "port N" and
    // ends when its standard input closes.
    sealed class NodeWsPeer : IDisposable
    {
        readonly System.Diagnostics.Process process;

        NodeWsPeer(System.Diagnostics.Process process, int port)
        {
            this.process = process;
            Url = "ws://127.0.0.1:" + port;
        }

        public string Url { get; private set; }

        public static NodeWsPeer Start()
        {
            var dir = Environment.GetEnvironmentVariable("ORVEX_WS_NODE_DIR");
            if (dir == null || !System.IO.Directory.Exists(System.IO.Path.Combine(dir, "node_modules", "ws")))
                throw new SkipException("the npm ws server is not installed (testing/ws/node)");
            var info = new System.Diagnostics.ProcessStartInfo("node", "server.js")
            {
                WorkingDirectory = dir,
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            info.EnvironmentVariables.Remove("LD_PRELOAD"); // a sanitizer runtime is ours, not node's
            System.Diagnostics.Process process;
            try
            {
                process = System.Diagnostics.Process.Start(info);
            }
            catch (System.ComponentModel.Win32Exception)
            {
                throw new SkipException("node is not installed");
            }
            var line = process.StandardOutput.ReadLine();
            if (line == null || !line.StartsWith("port "))
            {
                process.Kill();
                throw new CheckFailed("the ws server did not start: " + line);
            }
            return new NodeWsPeer(process, int.Parse(line.Substring(5)));
        }

        public void Dispose()
        {
            process.StandardInput.Close();
            process.WaitForExit();
            process.Dispose();
        }
    }
}
