using System;
using System.Threading;
using Orvex.Interop;
#if UNITY_5_3_OR_NEWER
using UnityEngine;
#endif

namespace Orvex
{
    /// <summary>Set-up and shutdown of the OrvexSDK library.</summary>
    public static class OrvexSdk
    {
        // 1 from the first fetch or WebSocket client until the library's network thread is stopped. The
        // release paths run at quit and at script reload whether or not the game used the SDK, and
        // OrvexDestroy would build the network engine (and load the library) just to stop it.
        static int networkStarted;

        // How long quitting waits for the fetches it canceled to end; they end within moments of the cancel.
        static readonly TimeSpan CanceledFetchesWait = TimeSpan.FromSeconds(5);

        static OrvexSdk()
        {
            // No native callback may outlive the managed code it calls, and the runtime will not unload
            // a domain while a thread that ran managed code is still alive in native code: the library's
            // callback thread, once it has called us (a WebSocket event, a fetch's end), is such a thread.
            // So an unloading domain (the editor reloading scripts) first ends every fetch and client and
            // stops that thread. Every fetch and client notes the start here first, which runs this.
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => ReleaseNetworkThread();
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => ReleaseNetworkThread();
        }

        /// <summary>
        /// Call once, first, before any other use of the library and from one thread: the library reads
        /// the configuration directory and the identity when it makes its long-lived objects.
        /// </summary>
        /// <param name="configDir">Directory for the library's files; null or empty keeps the default
        /// ("Orvex" beside the executable).</param>
        /// <param name="appId">Logged only.</param>
        /// <param name="userId">Null or empty keeps the current user id.</param>
        /// <param name="deviceId">Null or empty keeps the current device id.</param>
        public static void Initialize(string configDir, string appId, string userId, string deviceId)
        {
            // SetConfigDir must come first: InitAppInfo writes the first log line, which makes the
            // reporter with the directory as it then stands.
            // SetConfigDir reads the system's code page on Windows; C# paths are Unicode.
            OrvexNative.OrvexSetConfigDirUtf8(Utf8.Terminated(configDir));
            OrvexNative.InitAppInfo(Utf8.Terminated(appId ?? string.Empty), Utf8.Terminated(userId),
                                    Utf8.Terminated(deviceId));
        }

        /// <summary>
        /// Stops the library's network callback thread; the next fetch or client starts a new one.
        /// </summary>
        /// <exception cref="InvalidOperationException">A fetch is running or a WebSocket client exists,
        /// whose callbacks would be lost with the thread.</exception>
        public static void Shutdown()
        {
            if (OrvexHttp.InFlight > 0 || OrvexWebSocket.LiveCount > 0)
                throw new InvalidOperationException("OrvexSdk.Shutdown: " + OrvexHttp.InFlight + " fetches running and " +
                    OrvexWebSocket.LiveCount + " WebSocket clients alive; finish and dispose them first");
            StopNetworkIfStarted();
        }

        /// <summary>
        /// Disposes every WebSocket client, cancels every running fetch (their Tasks end canceled, a blocking
        /// fetch throws <see cref="OperationCanceledException"/>) and stops the network callback thread once
        /// they have ended, which takes moments, not the server's time. A runtime that shuts down or unloads
        /// a domain waits for every thread that ran managed code, which the callback thread does once a
        /// client has had an event or a fetch has ended; so this runs when the scripting domain unloads and,
        /// in Unity, on Application.quitting. Other hosts call it before they exit. Calls nothing native
        /// unless a fetch or a WebSocket client has started the network thread.
        /// </summary>
        public static void ReleaseNetworkThread()
        {
            OrvexWebSocket.DisposeAll();
            if (FetchOperation.CancelAll(CanceledFetchesWait)) StopNetworkIfStarted();
        }

        // Any thread, before the native call that may start the network thread.
        internal static void NoteNetworkStarted()
        {
            Volatile.Write(ref networkStarted, 1);
        }

        static void StopNetworkIfStarted()
        {
            if (Interlocked.Exchange(ref networkStarted, 0) == 1) OrvexNative.OrvexDestroy();
        }

#if UNITY_5_3_OR_NEWER
        [RuntimeInitializeOnLoadMethod(RuntimeInitializeLoadType.BeforeSceneLoad)]
        static void ReleaseOnQuit()
        {
            // Without domain reload (an editor setting) this runs on every entry to play mode while the
            // event keeps its handlers: one subscription, however often.
            Application.quitting -= ReleaseNetworkThread;
            Application.quitting += ReleaseNetworkThread;
        }
#endif
    }
}
