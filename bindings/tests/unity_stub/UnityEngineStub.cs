// Just enough of Unity's managed surface for the package's Unity-only code to
// be compiled outside Unity, so a slip there fails our build rather than a
// game's. Declarations only: nothing here runs.
using System;

namespace UnityEngine
{
    public class Object
    {
    }

    public class Texture : Object
    {
        public IntPtr GetNativeTexturePtr() { throw new NotSupportedException(); }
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

    public sealed class Texture2D : Texture
    {
        public static Texture2D CreateExternalTexture(int width, int height, TextureFormat format, bool mipChain,
                                                      bool linear, IntPtr nativeTex)
        {
            throw new NotSupportedException();
        }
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
