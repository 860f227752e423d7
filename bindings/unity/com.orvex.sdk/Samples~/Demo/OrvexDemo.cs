using System;
using System.IO;
using System.Threading;
using System.Threading.Tasks;
using Orvex;
using UnityEngine;

namespace Orvex.Samples
{
    /// <summary>
    /// Put on any object of a scene and press Play: sets the SDK up, logs, fetches a URL, opens a WebSocket
    /// that says hello, and shows a Direct3D 11 shared texture when another process hands over its handle.
    /// </summary>
    public sealed class OrvexDemo : MonoBehaviour
    {
        public string fetchUrl = "https://example.com/";
        public string webSocketUrl = "wss://example.com/echo";
        /// <summary>A shared texture handle from the process that renders it, as a number; 0 shows none.</summary>
        public long sharedHandle;

        OrvexWebSocket socket;
        Texture2D shared;
        // Canceled when the object goes, which cancels its fetch too.
        readonly CancellationTokenSource leaving = new CancellationTokenSource();

        async void Start()
        {
            // Set-up comes first, once, before anything else of the SDK.
            OrvexSdk.Initialize(Path.Combine(Application.persistentDataPath, "Orvex"), "orvex-demo", "demo-user",
                                "demo-device");
            OrvexLog.Info("Demo", "started");

            socket = new OrvexWebSocket(webSocketUrl);
            socket.Opened += () => socket.Send("hello from the demo");
            socket.TextReceived += text => Debug.Log("WebSocket message: " + text);
            socket.Error += text => Debug.LogWarning("WebSocket: " + text);
            socket.Closed += () => Debug.Log("WebSocket closed");

            TexbridgeTexture texture;
            if (sharedHandle != 0 && Texbridge.TryOpen(new IntPtr(sharedHandle), out texture))
                shared = Texbridge.CreateExternalTexture(texture);

            // No thread waits for the fetch; the rest of Start runs on the main thread.
            var request = OrvexHttpRequest.Get(fetchUrl);
            request.Timeout = TimeSpan.FromSeconds(15);
            var progress = new Progress<OrvexFetchProgress>(p => Debug.Log("fetched " + p));
            try
            {
                var response = await OrvexHttp.FetchAsync(request, leaving.Token, progress);
                if (response.Failed)
                    OrvexLog.Warn("Demo", "fetch failed: " + response.ErrorCode + " " + response.ErrorMessage);
                else
                    OrvexLog.Info("Demo", "fetched " + response.Body.Length + " bytes, status " + response.StatusCode);
            }
            catch (OrvexHttpTimeoutException e)
            {
                OrvexLog.Warn("Demo", e.Message);
            }
            catch (TaskCanceledException)
            {
                // The object went (or the game quit) first.
            }
        }

        // WebSocket events are raised here, on the main thread.
        void Update() { OrvexWebSocket.DispatchAll(); }

        void OnGUI()
        {
            if (shared != null) GUI.DrawTexture(new Rect(10, 10, 256, 256), shared);
        }

        void OnDestroy()
        {
            leaving.Cancel();
            if (socket != null) socket.Dispose();
            if (sharedHandle != 0) Texbridge.RemoveHandle(new IntPtr(sharedHandle));
        }
    }
}
