// Just enough of Unity's managed surface for the package's Unity-only code to
// be compiled outside Unity, so a slip there fails our build rather than a
// game's. Declarations only: nothing here runs.
using System;

namespace UnityEngine
{
    // Object, Texture and Texture2D go on in RenderingStub.cs.
    public partial class Object
    {
    }

    public partial class Texture : Object
    {
    }

    public enum TextureFormat
    {
        RGBA32 = 4,
        BGRA32 = 14,
        RGBAHalf = 17,
        RGBAFloat = 20,
    }

    public static class Application
    {
        public static event Action quitting;

        public static string persistentDataPath { get { throw new NotSupportedException(); } }

        static void Quit() { quitting(); }
    }

    public enum RuntimeInitializeLoadType
    {
        AfterSceneLoad = 0,
        BeforeSceneLoad = 1,
    }

    [AttributeUsage(AttributeTargets.Method)]
    public sealed class RuntimeInitializeOnLoadMethodAttribute : Attribute
    {
        public RuntimeInitializeOnLoadMethodAttribute(RuntimeInitializeLoadType loadType) { }
    }

    public sealed partial class Texture2D : Texture
    {
    }
}

namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }
}
