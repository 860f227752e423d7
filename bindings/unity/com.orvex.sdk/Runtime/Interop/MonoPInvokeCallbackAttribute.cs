// Ahead-of-time runtimes (IL2CPP) call managed code from native code only
// through static methods marked with an attribute of this name; Unity
// supplies it in the AOT namespace, anything else gets this one.
#if !UNITY_5_3_OR_NEWER
using System;

namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType) { DelegateType = delegateType; }

        public Type DelegateType { get; private set; }
    }
}
#endif
