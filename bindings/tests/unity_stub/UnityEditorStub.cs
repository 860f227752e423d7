// Just enough of Unity's editor surface, and of the engine members only the
// editor script and the sample use, to compile them outside Unity. Declarations
// only: nothing here runs.
using System;

namespace UnityEngine
{
    public class MonoBehaviour : Object
    {
    }

    public static class Debug
    {
        public static void Log(object message) { }
        public static void LogWarning(object message) { }
        public static void LogError(object message) { }
    }

    public struct Rect
    {
        public Rect(float x, float y, float width, float height) { }
    }

    public static class GUI
    {
        public static void DrawTexture(Rect position, Texture image) { }
    }
}

namespace UnityEditor
{
    public enum BuildTarget
    {
        StandaloneWindows64 = 19,
        StandaloneLinux64 = 24,
    }
}

namespace UnityEditor.Callbacks
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class PostProcessBuildAttribute : Attribute
    {
        public PostProcessBuildAttribute(int callbackOrder) { }
    }
}
