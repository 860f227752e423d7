// The rendering side of the UnityEngine stub, and the editor's play-mode
// event: enough for the package's Unity-only Texbridge code to run under Mono.
// Unlike the declarations beside it this part runs: textures carry a native
// pointer, destroying marks them, an executed command buffer hands its plugin
// events to a sink the test sets (the simulator's render thread), and the test
// raises the play-mode event. Members named Stub... are not Unity's.
using System;
using System.Collections.Generic;

namespace UnityEngine
{
    public partial class Object
    {
        /// <summary>Stub: set once DestroyImmediate has run on the object.</summary>
        public bool StubDestroyed { get; private set; }

        public static void DestroyImmediate(Object obj)
        {
            if (obj != null) obj.StubDestroyed = true;
        }
    }

    public partial class Texture
    {
        /// <summary>Stub: what GetNativeTexturePtr returns.</summary>
        public IntPtr StubNativePtr;

        public IntPtr GetNativeTexturePtr() { return StubNativePtr; }
    }

    public sealed partial class Texture2D
    {
        public static Texture2D CreateExternalTexture(int width, int height, TextureFormat format, bool mipChain,
                                                      bool linear, IntPtr nativeTex)
        {
            return new Texture2D { StubNativePtr = nativeTex };
        }
    }

    public static class Graphics
    {
        /// <summary>Stub: receives each plugin event of an executed command buffer, in order (callback, event
        /// id, data). Unset, executing a buffer drops its events.</summary>
        public static Action<IntPtr, int, IntPtr> StubPluginEventSink;
        /// <summary>Stub: the command buffers executed so far.</summary>
        public static int StubExecuted;

        public static void ExecuteCommandBuffer(Rendering.CommandBuffer buffer)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            StubExecuted++;
            // Unity copies the commands when it executes them: the buffer may be cleared and reused at once.
            foreach (var e in buffer.StubEvents.ToArray())
            {
                if (StubPluginEventSink != null) StubPluginEventSink(e.Callback, e.EventId, e.Data);
            }
        }
    }
}

namespace UnityEngine.Rendering
{
    public class CommandBuffer : IDisposable
    {
        public struct StubEvent
        {
            public IntPtr Callback;
            public int EventId;
            public IntPtr Data;
        }

        /// <summary>Stub: the recorded plugin events.</summary>
        public readonly List<StubEvent> StubEvents = new List<StubEvent>();

        public string name { get; set; }

        public void IssuePluginEventAndData(IntPtr callback, int eventID, IntPtr data)
        {
            StubEvents.Add(new StubEvent { Callback = callback, EventId = eventID, Data = data });
        }

        public void Clear() { StubEvents.Clear(); }
        public void Release() { StubEvents.Clear(); }
        public void Dispose() { Release(); }
    }
}

namespace UnityEditor
{
    public enum PlayModeStateChange
    {
        EnteredEditMode = 0,
        ExitingEditMode = 1,
        EnteredPlayMode = 2,
        ExitingPlayMode = 3,
    }

    public static class EditorApplication
    {
        public static event Action<PlayModeStateChange> playModeStateChanged;

        /// <summary>Stub: raises playModeStateChanged, as the editor does.</summary>
        public static void StubRaisePlayModeStateChanged(PlayModeStateChange change)
        {
            var handlers = playModeStateChanged;
            if (handlers != null) handlers(change);
        }

        /// <summary>Stub: the handlers subscribed now.</summary>
        public static int StubPlayModeHandlerCount
        {
            get { return playModeStateChanged == null ? 0 : playModeStateChanged.GetInvocationList().Length; }
        }
    }

    [AttributeUsage(AttributeTargets.Method)]
    public sealed class InitializeOnLoadMethodAttribute : Attribute
    {
    }
}
