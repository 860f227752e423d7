using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Threading;

namespace Orvex.Tests
{
    // A server on a loopback port with one thread per connection; Dispose stops listening and drops
    // every open connection.
    abstract class LoopbackTcpServer : IDisposable
    {
        readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        readonly Thread acceptThread;
        readonly List<TcpClient> connections = new List<TcpClient>(); // guarded by itself
        volatile bool stopping;

        protected LoopbackTcpServer(string name)
        {
            listener.Start();
            acceptThread = new Thread(AcceptLoop) { IsBackground = true, Name = name };
            acceptThread.Start();
        }

        public int Port { get { return ((IPEndPoint)listener.LocalEndpoint).Port; } }

        protected bool Stopping { get { return stopping; } }

        // Serves one connection until it ends; IOException and ObjectDisposedException end it quietly.
        protected abstract void Serve(NetworkStream stream);

        public void Dispose()
        {
            stopping = true;
            listener.Stop();
            lock (connections)
                foreach (var c in connections) c.Close();
            acceptThread.Join();
        }

        void AcceptLoop()
        {
            while (!stopping)
            {
                TcpClient client;
                try
                {
                    client = listener.AcceptTcpClient();
                }
                catch (SocketException)
                {
                    return;
                }
                catch (ObjectDisposedException)
                {
                    return;
                }
                lock (connections) connections.Add(client);
                new Thread(() => ServeClient(client)) { IsBackground = true, Name = acceptThread.Name + "-conn" }.Start();
            }
        }

        void ServeClient(TcpClient client)
        {
            try
            {
                using (client) Serve(client.GetStream());
            }
            catch (IOException)
            {
            }
            catch (ObjectDisposedException)
            {
            }
            catch (InvalidOperationException)
            {
                // The client was closed by Dispose before its stream was taken.
            }
            finally
            {
                lock (connections) connections.Remove(client);
            }
        }
    }
}
